function test_plot_tools(example_dir, run_dir)
% TEST_PLOT_TOOLS  plot_vantra draws a vantra run or overlays two, and
% simulate_field reproduces that run's outlet temperature with ode45, through
% mobrek and fyrlan, within a few tenths of a degree (another integrator, same
% model).
headless_graphics();
for f = {'plot_vantra.png', 'plot_vantra_compare.png', 'simulate_field.png'}
  if exist(f{1}, 'file')
    delete(f{1});
  end
end

fig = plot_vantra(run_dir, 'plot_vantra.png');
assert(isempty(findall(fig, 'Tag', 'legend')), 'a single run got a legend');
close(fig);
expect_png('plot_vantra.png');

% Two runs overlaid, each named by its folder with its final cost: the golden
% run and a copy of it cut after the fifth iteration.
early = fullfile(tempname(), 'early');
mkdir(early);
copyfile(fullfile(run_dir, 'vantra.dat'), early);
lines = strsplit(fileread(fullfile(run_dir, 'time.dat')), "\n");
fid = fopen(fullfile(early, 'time.dat'), 'w');
fprintf(fid, '%s\n', lines{1:5});
fclose(fid);
fig = plot_vantra({run_dir, [early '/']}, 'plot_vantra_compare.png');
names = get(findall(fig, 'Tag', 'legend'), 'String');
close(fig);
confirm_recursive_rmdir(false, 'local');
rmdir(fileparts(early), 's');
expect_png('plot_vantra_compare.png');
assert(names, {'passing-clouds: final cost 6.04423e+08', 'early: final cost 6.05373e+08'});

run = read_vantra_run(run_dir);
assert(size(run.x), [181 32]);
assert(numel(run.flow), 180);
assert(numel(run.cost) >= 1);
[t, y] = simulate_field(run.flow, fullfile(example_dir, 'pv.txt'), ...
                        fullfile(example_dir, 'extinp.txt'), ...
                        'RelTol', 1e-8, 'AbsTol', 1e-8, 'Png', 'simulate_field.png');
close all;
expect_png('simulate_field.png');
assert(t, run.t);
worst = max(abs(y(:, 1) - run.x(:, 32)));
printf('outlet temperature: largest difference from vantra %.4f degC\n', worst);
assert(worst < 0.05, 'ode45 and vantra disagree on the outlet temperature');
disp('plot tools: ok');
end
