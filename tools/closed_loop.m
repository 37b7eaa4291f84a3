function r = closed_loop(day_dir, varargin)
% CLOSED_LOOP  Play the plant operator: re-plan with vantra every minute.
%   r = closed_loop(day_dir) takes the day in folder day_dir (pv.txt,
%   extinp.txt). Every minute of plant time it cuts the external input table
%   so that it starts at that minute, runs vantra --exact in a scratch folder
%   from the plant's present state (--state) and the previous plan
%   (--schedule, the first solve from vantra's default schedule), and applies
%   the first minute of the new plan to a simulated loop: ode45 through
%   mobrek on the true table, which must be on the path. For comparison the
%   first plan is applied whole, without re-planning (open loop), from the
%   same start. Prints a table of both, and draws the applied flows, the
%   outlet temperatures against 220 degC and the horizon cost of each solve.
%
%   Options, as name-value pairs:
%     'Minutes'      plant time to run, in minutes (default 30)
%     'Start'        plant time of the first solve in s (default: the first
%                    time of the table)
%     'Vantra'       the vantra program (default: $VANTRA, else vantra on PATH)
%     'Disturbance'  factor on the irradiance that vantra sees, to show a
%                    forecast error (default 1); the plant gets the true one
%     'X0'           initial temperatures, 32 x 1: 16 metal, then 16 fluid
%                    (default 148 everywhere, as in vantra)
%     'Work'         scratch folder for vantra's files (default: a temporary
%                    folder, removed at the end)
%     'RelTol'       ode45 relative tolerance (default 1e-6)
%     'AbsTol'       ode45 absolute tolerance (default 1e-6)
%     'Png'          file name: save the figure there, without showing a window
%     'Plot'         false to skip the figure
%     'Verbose'      false to print the table only, not a line per minute
%
%   r is a struct; minute k of the stretch starts at plant time r.t(k):
%     t, outlet     (Minutes+1) x 1  minute boundaries (s), outlet (degC)
%     x             (Minutes+1) x 33 plant state there: 32 temperatures and
%                   the cost integrated since the start (mobrek's entry 33)
%     flow          Minutes x 1  flow applied in minute k (m^3/s)
%     cost          Minutes x 1  final horizon cost of the solve at t(k)
%     iterations, status, wall   its iterations, exit status, wall time (s)
%     stop          Minutes x 1 cell: its closing "Converged: ..." line
%     open          the open-loop run: t, flow, outlet and x as above
%     fine          t, outlet (closed loop) and open_outlet every 10 s
%     summary       1 x 2 struct (closed, then open loop): name, cost of the
%                   stretch, mean_dev (time mean of |outlet - 220|, degC),
%                   inside (minutes within 220 +- 5 degC)
%   Headless in Octave: graphics_toolkit gnuplot before the call.
opts = struct('minutes', 30, 'start', [], 'vantra', '', 'disturbance', 1, ...
              'x0', 148 * ones(32, 1), 'work', '', 'reltol', 1e-6, 'abstol', 1e-6, ...
              'png', '', 'plot', true, 'verbose', true);
opts = name_value_options(opts, varargin, 'closed_loop');
pvfile = fullfile(day_dir, 'pv.txt');
[p, ext] = read_field_inputs(pvfile, fullfile(day_dir, 'extinp.txt'), 'closed_loop');
exe = find_vantra(opts.vantra);
n = round(opts.minutes);
if n < 1
  error('closed_loop: Minutes must be at least 1');
end
if numel(opts.x0) ~= 32
  error('closed_loop: X0 holds %d values; expected 32 temperatures', numel(opts.x0));
end
t0 = ext(1, 1);
if ~isempty(opts.start)
  t0 = opts.start;
end
seen = ext;
seen(:, 2) = seen(:, 2) * opts.disturbance;

work = opts.work;
temporary = isempty(work);
if temporary
  work = tempname();
end
if ~exist(work, 'dir')
  mkdir(work);
end
copyfile(pvfile, fullfile(work, 'pv.txt'));

ode_opts = odeset('RelTol', opts.reltol, 'AbsTol', opts.abstol);
samples = 6;
r.t = t0 + 60 * (0:n)';
r.x = zeros(n + 1, 33);
r.x(1, :) = [opts.x0(:)' 0];
r.flow = zeros(n, 1);
r.cost = zeros(n, 1);
r.iterations = zeros(n, 1);
r.status = zeros(n, 1);
r.wall = zeros(n, 1);
r.stop = cell(n, 1);
fine_x = zeros(n * samples + 1, 33);
fine_x(1, :) = r.x(1, :);

% vantra's default schedule until it has written a plan of its own; the file
% of the latest plan is handed to the next solve, which shifts it.
plan = struct('t', t0 + 60 * (0:180)', 'flow', 0.004 * ones(180, 1));
schedule = '';
for k = 1:n
  tk = r.t(k);
  write_rows(fullfile(work, 'extinp.txt'), '%.17g %.17g %.17g %.17g\n', table_from(seen, tk)');
  write_rows(fullfile(work, 'state.txt'), '%.17g\n', r.x(k, 1:32));
  % A solve that lowers nothing writes no results: none may be left over.
  for f = {'vantra.dat', 'time.dat'}
    if exist(fullfile(work, f{1}), 'file')
      delete(fullfile(work, f{1}));
    end
  end
  cmd = sprintf('"%s" --exact -C "%s" --state state.txt', exe, work);
  if ~isempty(schedule)
    cmd = [cmd ' --schedule ' schedule];
  end
  started = tic;
  [status, out] = system([cmd ' 2>&1']);
  r.wall(k) = toc(started);
  r.status(k) = status;
  if status ~= 0
    error('closed_loop: vantra exited with status %d at plant time %g s (files in %s)\n%s\n%s', ...
          status, tk, work, cmd, out);
  end
  [r.iterations(k), r.cost(k), r.stop{k}] = read_console(out);
  if exist(fullfile(work, 'vantra.dat'), 'file')
    run = read_vantra_run(work);
    plan = struct('t', run.t, 'flow', run.flow);
    if ~isempty(run.cost)
      r.cost(k) = run.cost(end);
    end
    copyfile(fullfile(work, 'vantra.dat'), fullfile(work, 'plan.dat'));
    schedule = 'plan.dat';
  end
  if k == 1
    first_plan = plan;
  end
  r.flow(k) = flow_at(plan, tk);
  [~, ~, ~, xf] = integrate_field(r.flow(k), tk, r.x(k, :), p, ext, @ode45, ode_opts, 60, samples);
  r.x(k + 1, :) = xf(end, :);
  fine_x((k - 1) * samples + (1:samples + 1), :) = xf;
  if opts.verbose
    fprintf('%s  flow %.6f  outlet %7.2f degC  solve: cost %.6e, %3d iterations, %.2f s\n', ...
            clock_text(tk), r.flow(k), r.x(k, 32), r.cost(k), r.iterations(k), r.wall(k));
  end
end
r.outlet = r.x(:, 32);

% The first plan as it stands, over the same stretch.
open_loop.t = r.t;
open_loop.flow = zeros(n, 1);
for k = 1:n
  open_loop.flow(k) = flow_at(first_plan, r.t(k));
end
[~, open_loop.x, tf, open_fine] = integrate_field(open_loop.flow, t0, r.x(1, :), p, ext, ...
                                                  @ode45, ode_opts, 60, samples);
open_loop.outlet = open_loop.x(:, 32);
r.open = open_loop;
r.fine = struct('t', tf, 'outlet', fine_x(:, 32), 'open_outlet', open_fine(:, 32));
r.summary = [stretch_summary('closed loop (re-planned)', r.x, r.fine.t, r.fine.outlet), ...
             stretch_summary('open loop (first plan)', open_loop.x, tf, r.fine.open_outlet)];
print_summary(r, opts.disturbance);

if temporary
  delete(fullfile(work, '*'));
  rmdir(work);
end
if opts.plot
  draw(r, opts.disturbance, opts.png);
end
end

function exe = find_vantra(exe)
if isempty(exe)
  exe = getenv('VANTRA');
end
if isempty(exe)
  exe = 'vantra';
end
if ~any(exe == '/')
  % A bare name, as a shell would find it.
  [status, out] = system(sprintf('command -v "%s"', exe));
  if status ~= 0
    error('closed_loop: %s not found on PATH: give ''Vantra'' or set VANTRA', exe);
  end
  exe = strtrim(out);
end
if ~exist(exe, 'file')
  error('closed_loop: %s: no such program', exe);
end
end

% The rows of ext from time t on, led by the values at t itself (the model
% holds the first or last sample outside the table).
function cut = table_from(ext, t)
if t <= ext(1, 1)
  v = ext(1, 2:4);
elseif t >= ext(end, 1)
  v = ext(end, 2:4);
else
  v = interp1(ext(:, 1), ext(:, 2:4), t);
end
cut = [t v; ext(ext(:, 1) > t, :)];
% vantra needs 3 rows; past the end the last sample holds anyway.
while size(cut, 1) < 3
  cut(end + 1, :) = [cut(end, 1) + 5400, cut(end, 2:4)];
end
cut = cut(1:min(end, 1030), :);
end

function write_rows(name, format, values)
fid = fopen(name, 'w');
if fid < 0
  error('closed_loop: cannot write %s', name);
end
fprintf(fid, format, values);
fclose(fid);
end

% Iterations, last cost and closing line from vantra's console output.
function [iterations, cost, stop] = read_console(out)
rows = regexp(out, '^ *(\d+) +(\d\.\d+E[-+]\d+)', 'tokens', 'lineanchors');
if isempty(rows)
  error('closed_loop: no progress table in the output of vantra:\n%s', out);
end
iterations = str2double(rows{end}{1});
cost = str2double(rows{end}{2});
stop = regexp(out, '^ ((Converged|Stopped)[^\r\n]*)', 'tokens', 'lineanchors');
if isempty(stop)
  stop = '';
else
  stop = stop{end}{1};
end
end

% The flow of the plan's interval that holds time t, within the bounds.
function u = flow_at(plan, t)
j = find(plan.t(1:end - 1) <= t, 1, 'last');
if isempty(j)
  j = 1;
end
u = min(max(plan.flow(min(j, numel(plan.flow))), 0.002), 0.012);
end

function s = stretch_summary(name, x, tf, outlet)
dev = outlet - 220;
inside = 0;
% Within +-5 on the straight line between neighbouring samples.
for k = 1:numel(dev) - 1
  a = dev(k);
  b = dev(k + 1);
  if a == b
    part = double(abs(a) <= 5);
  else
    ends = sort([(-5 - a) / (b - a), (5 - a) / (b - a)]);
    part = max(0, min(1, ends(2)) - max(0, ends(1)));
  end
  inside = inside + part * (tf(k + 1) - tf(k));
end
s = struct('name', name, 'cost', x(end, 33) - x(1, 33), ...
           'mean_dev', trapz(tf, abs(dev)) / (tf(end) - tf(1)), 'inside', inside / 60);
end

function print_summary(r, disturbance)
n = numel(r.flow);
fprintf('\n%g min from %s, vantra --exact every minute, irradiance seen x%g\n', ...
        n, clock_text(r.t(1)), disturbance);
fprintf('%-26s %13s %19s %15s\n', '', 'cost', 'mean |outlet-220|', 'within +-5 degC');
for s = r.summary
  fprintf('%-26s %13.6e %14.2f degC %11.1f min\n', s.name, s.cost, s.mean_dev, s.inside);
end
fprintf('solves: %.2f s, %.0f iterations each on average\n', mean(r.wall), mean(r.iterations));
end

function label = clock_text(t)
label = sprintf('%02d:%02d:%02d', floor(t / 3600), mod(floor(t / 60), 60), mod(floor(t), 60));
end

function draw(r, disturbance, png)
to_file = ~isempty(png);
if to_file
  fig = figure('Visible', 'off');
else
  fig = figure();
end
hours = r.t / 3600;
span = hours([1 end]);

subplot(3, 1, 1);
stairs(hours, [r.flow; r.flow(end)], 'b');
hold on;
stairs(hours, [r.open.flow; r.open.flow(end)], 'r--');
plot(span, [0.002 0.002], 'k:', span, [0.012 0.012], 'k:');
hold off;
ylim([0 0.014]);
ylabel('flow (m^3/s)');
legend('closed loop', 'open loop', 'Location', 'northeast');
title(sprintf('Applied flow, re-planned every minute (irradiance seen x%g)', disturbance));

subplot(3, 1, 2);
fine = r.fine.t / 3600;
plot(fine, r.fine.outlet, 'b', fine, r.fine.open_outlet, 'r--', span, [220 220], 'k', ...
     span, [215 215], 'k:', span, [225 225], 'k:');
ylabel('outlet (\circC)');
legend('closed loop', 'open loop', 'Location', 'southeast');
title('Outlet temperature, set-point 220 \pm 5 \circC');

subplot(3, 1, 3);
plot(hours(1:end - 1), r.cost, 'b.-');
xlabel('time of day (h)');
ylabel('horizon cost');
title('Final cost of each solve over its horizon');
if to_file
  save_png(fig, png, [8 9]);
  close(fig);
end
end
