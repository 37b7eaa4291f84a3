function test_closed_loop(example_dir, vantra, estimator)
% TEST_CLOSED_LOOP  closed_loop over three minutes of the bundled day: every
% solve ends well and the flows keep their bounds; the first solve is vantra
% --exact on the day itself, and the open loop applies that plan; each later
% solve gets the table cut at its minute, the plant state and the previous
% plan; the irradiance vantra sees is the disturbed one; a failing vantra
% ends the run with its output.
headless_graphics();
if exist('closed_loop.png', 'file')
  delete('closed_loop.png');
end
[p, ext] = example_inputs(example_dir);
work = tempname();
confirm_recursive_rmdir(false, 'local');

printed = evalc(['r = closed_loop(example_dir, ''Minutes'', 3, ''Vantra'', vantra, ' ...
                 '''Png'', ''closed_loop.png'', ''Work'', work);']);
disp(printed);
% Without 'Verbose' the table alone, as the guide shows it.
assert(isempty(strfind(printed, 'solve: cost')), 'a line per minute without ''Verbose''');
expect_png('closed_loop.png');
assert(r.status, zeros(3, 1));
assert(r.t, ext(1, 1) + [0; 60; 120; 180]);
assert(all(r.flow >= 0.002 & r.flow <= 0.012), 'a flow outside its bounds');
assert(all(isfinite(r.x(:))) && size(r.x, 1) == 4, 'plant state not finite');
assert(all(r.iterations > 0) && all(isfinite(r.cost)));
assert(strncmp(r.stop{1}, 'Converged', 9), '%s', r.stop{1});

% The first solve is vantra --exact on the day's own files.
own = fullfile(work, 'own');
mkdir(own);
copyfile(fullfile(example_dir, '*.txt'), own);
[status, out] = system(sprintf('"%s" --exact -C "%s"', vantra, own));
if status ~= 0
  error('vantra --exact on the day: status %d\n%s', status, out);
end
plan = read_vantra_run(own);
assert(r.cost(1), plan.cost(end));
assert(r.open.flow, plan.flow(1:3));
assert(r.flow(1), plan.flow(1));
% The plant follows the plan as vantra predicted it (another integrator).
assert(max(abs(r.open.outlet - plan.x(1:4, 32))) < 0.05, 'open loop differs from the plan');

% The last solve: the table from its minute on, the plant state, the plan of
% the solve before, which it shifted; its own plan is the one applied.
cut = load(fullfile(work, 'extinp.txt'));
later = ext(ext(:, 1) > r.t(3), :);
assert(cut, [r.t(3) interp1(ext(:, 1), ext(:, 2:4), r.t(3)); later]);
assert(load(fullfile(work, 'state.txt')), r.x(3, 1:32)');
last = read_vantra_run(work);
assert(r.flow(3), last.flow(1));
assert(last.t(1), r.t(3));
assert(r.cost(3), last.cost(end));
assert(r.cost(3) < r.cost(1), 'the later solves did not start from the warmer plant');

% The table is printed, both rows with the numbers returned.
for s = r.summary
  row = sprintf('%-26s %13.6e %14.2f degC %8.2f degC %11.1f min', s.name, s.cost, s.mean_dev, ...
                s.settled, s.inside);
  assert(~isempty(strfind(printed, row)), sprintf('missing row: %s', row));
end
assert(r.summary(1).cost > 0 && r.summary(1).cost == r.x(end, 33));
rmdir(work, 's');

% A disturbed forecast, from a time between two samples, for one minute.
start = (ext(2, 1) + ext(3, 1)) / 2;
printed = evalc(['r = closed_loop(example_dir, ''Minutes'', 1, ''Vantra'', vantra, ' ...
                 '''Disturbance'', 0.5, ''Start'', start, ''Work'', work, ''Plot'', false, ' ...
                 '''Verbose'', true);']);
assert(numel(strfind(printed, 'solve: cost')), 1, 'one line for the minute with ''Verbose''');
cut = load(fullfile(work, 'extinp.txt'));
seen = [ext(3:end, 1), 0.5 * ext(3:end, 2), ext(3:end, 3:4)];
assert(cut, [start, 0.5 * mean(ext(2:3, 2)), mean(ext(2:3, 3:4)); seen], 1e-9);
assert(r.t, start + [0; 60]);
rmdir(work, 's');

% A vantra that fails: the error names its exit status and carries its output.
try
  closed_loop(example_dir, 'Minutes', 1, 'Vantra', vantra, 'X0', NaN(32, 1), ...
              'Work', work, 'Plot', false, 'Verbose', false);
  error('closed_loop went on after vantra failed');
catch err
  assert(~isempty(strfind(err.message, 'vantra exited with status 2')), '%s', err.message);
  assert(~isempty(strfind(err.message, 'vantra: state.txt:')), '%s', err.message);
end
rmdir(work, 's');

% Estimating: the plant carries an irradiance bias and is seen through its
% log only; the first solve starts from the known start, each later one from
% vantra-estimate's fit to the log so far, whose rows are 10 s apart, with
% the bias once the log is long enough.
r = closed_loop(example_dir, 'Minutes', 3, 'Vantra', vantra, 'Estimate', true, ...
                'Estimator', estimator, 'Bias', -100, 'Noise', 0.2, 'BiasAfter', 2, ...
                'Work', work, 'Plot', false, 'Verbose', false);
assert(size(r.estimate), [3 35]);
assert(r.estimate(1, :), [148 * ones(1, 32) 0 0 0]);
assert(all(isfinite(r.estimate(:))) && all(r.estimate(2:3, 34:35) == 0));
% A minute of log fits the temperatures alone, two the irradiance bias too.
assert(r.estimate(2, 33) == 0 && r.estimate(3, 33) ~= 0);
assert(sscanf(fileread(fullfile(work, 'estimate.txt')), '%f'), r.estimate(3, :)');
log = load(fullfile(work, 'plant.log'));
assert(log(:, 1), r.t(1) + 10 * (0:12)');
assert(log(:, 2), r.flow([1 1 1 1 1 1 2 2 2 2 2 2 2]));
assert(log(:, 4:6), interp1(ext(:, 1), ext(:, 2:4), log(:, 1)), 1e-9);
assert(max(abs(log(:, 3) - r.fine.outlet(1:13))) < 1, 'the logged outlet is not the plant''s');
assert(any(log(:, 3) ~= r.fine.outlet(1:13)), 'no noise on the logged outlet');
% The comparison loop knows the true temperatures but not the bias.
assert(r.truth.t, r.t);
assert(r.truth.x(1, :), r.x(1, :));
assert(numel(r.summary), 3);
assert(all(isfinite([r.summary.cost])));
% The plant's bias heats it less: the same flows give a cooler outlet.
plant = closed_loop(example_dir, 'Minutes', 1, 'Vantra', vantra, 'Work', work, ...
                    'Plot', false, 'Verbose', false);
biased = closed_loop(example_dir, 'Minutes', 1, 'Vantra', vantra, 'Bias', -100, ...
                     'Work', work, 'Plot', false, 'Verbose', false);
assert(biased.flow, plant.flow);
assert(biased.x(2, 32) < plant.x(2, 32) - 0.1, 'the bias did not reach the plant');
rmdir(work, 's');
disp('closed loop: ok');
end
