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
%   With 'Estimate', the plant is seen only through what it measures: every
%   minute vantra-estimate fits the tube temperatures and the irradiance bias
%   to the plant's log (applied flow, outlet with noise, the inputs as the
%   table gives them), and vantra --exact starts from that estimate, biases
%   included. The loop re-planned from the true temperatures without the
%   biases runs beside it for comparison.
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
%     'Verbose'      true to print a line per minute before the table
%                    (default false: the table only)
%     'Bias'         true irradiance bias of the plant in W/m^2, on top of
%                    the table and of 'Disturbance' (default 0)
%     'Estimate'     true: re-plan from vantra-estimate's state (default false)
%     'Estimator'    the vantra-estimate program (default: $VANTRA_ESTIMATE,
%                    else the one beside vantra, else on PATH)
%     'Window'       minutes of log each estimate fits (default 5)
%     'BiasAfter'    minutes of log before the bias is estimated too; shorter
%                    logs fit the temperatures alone (default 5)
%     'Noise'        standard deviation of the logged outlet, degC (default 0;
%                    a fixed seed, so runs repeat)
%     'Settle'       minute from which the summary's settled mean counts
%                    (default 15)
%
%   r is a struct; minute k of the stretch starts at plant time r.t(k):
%     t, outlet     (Minutes+1) x 1  minute boundaries (s), outlet (degC)
%     x             (Minutes+1) x 33 plant state there: 32 temperatures and
%                   the cost integrated since the start (mobrek's entry 33)
%     flow          Minutes x 1  flow applied in minute k (m^3/s)
%     cost          Minutes x 1  final horizon cost of the solve at t(k)
%     iterations, status, wall   its iterations, exit status, wall time (s)
%     stop          Minutes x 1 cell: its closing "Converged: ..." line
%     estimate      with 'Estimate': Minutes x 35 state each solve started
%                   from (its last three entries the biases), estimate_wall
%                   the estimator's wall time (s) per minute
%     truth         with 'Estimate': the loop re-planned from the true
%                   temperatures without biases, fields as above
%     open          the open-loop run: t, flow, outlet and x as above
%     fine          t, outlet (closed loop) and open_outlet every 10 s
%     summary       struct per loop (closed, with 'Estimate' the true-state
%                   one, then open loop): name, cost of the stretch, mean_dev
%                   (time mean of |outlet - 220|, degC), settled (the same
%                   from minute 'Settle' on), inside (minutes within
%                   220 +- 5 degC)
%   Without a display Octave draws with gnuplot.
opts = struct('minutes', 30, 'start', [], 'vantra', '', 'disturbance', 1, ...
              'x0', 148 * ones(32, 1), 'work', '', 'reltol', 1e-6, 'abstol', 1e-6, ...
              'png', '', 'plot', true, 'verbose', false, 'bias', 0, 'estimate', false, ...
              'estimator', '', 'window', 5, 'biasafter', 5, 'noise', 0, 'settle', 15);
opts = name_value_options(opts, varargin, 'closed_loop');
pvfile = fullfile(day_dir, 'pv.txt');
[p, ext] = read_field_inputs(pvfile, fullfile(day_dir, 'extinp.txt'), 'closed_loop');
exe = find_program(opts.vantra, 'VANTRA', 'vantra', '''Vantra''');
estimator = '';
if opts.estimate
  beside = fullfile(fileparts(exe), 'vantra-estimate');
  if isempty(opts.estimator) && isempty(getenv('VANTRA_ESTIMATE')) && exist(beside, 'file')
    opts.estimator = beside;
  end
  estimator = find_program(opts.estimator, 'VANTRA_ESTIMATE', 'vantra-estimate', '''Estimator''');
end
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
% The plant: the true table, and its irradiance bias as mobrek's state 34.
plant = struct('p', p, 'ext', ext, 'bias', [opts.bias 0 0], 'opts', ode_opts);
x0 = [opts.x0(:)' 0];
solve = struct('exe', exe, 'estimator', estimator, 'work', work, 'seen', seen, ...
               'window', opts.window, 'bias_after', opts.biasafter, 'noise', opts.noise, ...
               'verbose', opts.verbose);
if opts.estimate
  r = replan(plant, solve, t0, n, x0, true);
  r.truth = replan(plant, solve, t0, n, x0, false);
else
  r = replan(plant, solve, t0, n, x0, false);
end
first_plan = r.first_plan;
r = rmfield(r, 'first_plan');
if opts.estimate
  r.truth = rmfield(r.truth, 'first_plan');
end
samples = 6;

% The first plan as it stands, over the same stretch.
open_loop.t = r.t;
open_loop.flow = zeros(n, 1);
for k = 1:n
  open_loop.flow(k) = flow_at(first_plan, r.t(k));
end
[open_loop.x, tf, open_fine] = plant_run(plant, open_loop.flow, t0, x0, samples);
open_loop.outlet = open_loop.x(:, 32);
r.open = open_loop;
r.fine.open_outlet = open_fine(:, 32);
settle = t0 + 60 * opts.settle;
if opts.estimate
  r.fine.truth_outlet = r.truth.fine.outlet;
  r.summary = [stretch_summary('closed loop, estimated', r.x, tf, r.fine.outlet, settle), ...
               stretch_summary('closed loop, true state', r.truth.x, tf, r.fine.truth_outlet, ...
                               settle)];
else
  r.summary = stretch_summary('closed loop (re-planned)', r.x, tf, r.fine.outlet, settle);
end
r.summary(end + 1) = stretch_summary('open loop (first plan)', open_loop.x, tf, ...
                                     r.fine.open_outlet, settle);
print_summary(r, opts);

if temporary
  delete(fullfile(work, '*'));
  rmdir(work);
end
if opts.plot
  draw(r, opts);
end
end

% One re-planned run of n minutes from state x0 (33 entries) at t0: every
% minute a solve from the plant's true temperatures, or (estimating) from
% vantra-estimate's fit to the plant's log, and its first minute applied.
function r = replan(plant, solve, t0, n, x0, estimating)
samples = 6;  % plant samples per minute: the log's rows, 10 s apart
work = solve.work;
r.t = t0 + 60 * (0:n)';
r.x = zeros(n + 1, 33);
r.x(1, :) = x0;
r.flow = zeros(n, 1);
r.cost = zeros(n, 1);
r.iterations = zeros(n, 1);
r.status = zeros(n, 1);
r.wall = zeros(n, 1);
r.stop = cell(n, 1);
fine_t = zeros(n * samples + 1, 1);
fine_t(1) = t0;
fine_x = zeros(n * samples + 1, 33);
fine_x(1, :) = r.x(1, :);
if estimating
  r.estimate = zeros(n, 35);
  r.estimate_wall = zeros(n, 1);
  % The same noise on every run; the caller's generator is left as it was.
  saved_state = randn('state');
  randn('state', 20261215);
  noise = solve.noise * randn(n * samples + 1, 1);
  randn('state', saved_state);
end

% vantra's default schedule until it has written a plan of its own; the file
% of the latest plan is handed to the next solve, which shifts it.
plan = struct('t', t0 + 60 * (0:180)', 'flow', 0.004 * ones(180, 1));
schedule = '';
for k = 1:n
  tk = r.t(k);
  write_rows(fullfile(work, 'extinp.txt'), '%.17g %.17g %.17g %.17g\n', ...
             table_from(solve.seen, tk)');
  state = r.x(k, 1:32);
  if estimating
    % Before the first sample there is nothing to fit: the known start.
    state = [state 0 0 0];
    if k > 1
      rows = 1:(k - 1) * samples + 1;
      log = plant_log(fine_t(rows), [r.flow(1:k - 1); r.flow(k - 1)], samples, ...
                      fine_x(rows, 32) + noise(rows), solve.seen);
      write_rows(fullfile(work, 'plant.log'), '%.17g %.17g %.17g %.17g %.17g %.17g\n', log');
      % A minute or two of log cannot tell a bias from the start temperatures.
      biases = 'irradiance';
      if k - 1 < solve.bias_after
        biases = 'none';
      end
      cmd = sprintf('"%s" -C "%s" --window %g --biases %s --output estimate.txt plant.log', ...
                    solve.estimator, work, solve.window, biases);
      started = tic;
      [status, out] = system([cmd ' 2>&1']);
      r.estimate_wall(k) = toc(started);
      if status ~= 0
        error('closed_loop: vantra-estimate exited with status %d at plant time %g s\n%s\n%s', ...
              status, tk, cmd, out);
      end
      state = read_numbers(fullfile(work, 'estimate.txt'))';
    end
    r.estimate(k, :) = state;
  end
  write_rows(fullfile(work, 'state.txt'), '%.17g\n', state);
  % A solve that lowers nothing writes no results: none may be left over.
  for f = {'vantra.dat', 'time.dat'}
    if exist(fullfile(work, f{1}), 'file')
      delete(fullfile(work, f{1}));
    end
  end
  cmd = sprintf('"%s" --exact -C "%s" --state state.txt', solve.exe, work);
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
    r.first_plan = plan;
  end
  r.flow(k) = flow_at(plan, tk);
  [x, tf, xf] = plant_run(plant, r.flow(k), tk, r.x(k, :), samples);
  r.x(k + 1, :) = x(end, :);
  rows = (k - 1) * samples + (1:samples + 1);
  fine_t(rows) = tf;
  fine_x(rows, :) = xf;
  if solve.verbose
    what = '';
    if estimating
      what = sprintf('  estimate: %+7.1f W/m^2, %.2f s', r.estimate(k, 33), r.estimate_wall(k));
    end
    fprintf('%s  flow %.6f  outlet %7.2f degC  solve: cost %.6e, %3d iterations, %.2f s%s\n', ...
            clock_text(tk), r.flow(k), r.x(k, 32), r.cost(k), r.iterations(k), r.wall(k), what);
  end
end
r.outlet = r.x(:, 32);
r.fine = struct('t', fine_t, 'outlet', fine_x(:, 32));
end

% The plant under a flow per minute from t0 and x0 (32 temperatures and the
% integrated cost): the states at the minutes, and samples per minute.
function [x, tf, xf] = plant_run(plant, flow, t0, x0, samples)
biased = [x0(1:33) plant.bias];
[~, xb, tf, xfb] = integrate_field(flow, t0, biased(:), plant.p, plant.ext, @ode45, ...
                                   plant.opts, 60, samples);
% mobrek keeps the biases after the cost.
x = xb(:, 1:33);
xf = xfb(:, 1:33);
end

% The plant's log as a historian exports it: time, the flow in force from
% that time on, the measured outlet, and the inputs at that time as the
% table the solves see gives them.
function log = plant_log(t, flow, samples, outlet, seen)
applied = flow(min(floor((0:numel(t) - 1)' / samples) + 1, numel(flow)));
inputs = interp1(seen(:, 1), seen(:, 2:4), min(max(t, seen(1, 1)), seen(end, 1)));
log = [t applied outlet inputs];
end

% The program given, else the one the environment variable names, else the
% one on PATH.
function exe = find_program(exe, variable, name, option)
if isempty(exe)
  exe = getenv(variable);
end
if isempty(exe)
  exe = name;
end
if ~any(exe == '/')
  % A bare name, as a shell would find it.
  [status, out] = system(sprintf('command -v "%s"', exe));
  if status ~= 0
    error('closed_loop: %s not found on PATH: give %s or set %s', exe, option, variable);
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

function s = stretch_summary(name, x, tf, outlet, settle)
dev = outlet - 220;
later = tf >= settle;
if sum(later) > 1
  settled = trapz(tf(later), abs(dev(later))) / (tf(end) - max(settle, tf(1)));
else
  settled = NaN;
end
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
           'mean_dev', trapz(tf, abs(dev)) / (tf(end) - tf(1)), 'settled', settled, ...
           'inside', inside / 60);
end

function print_summary(r, opts)
n = numel(r.flow);
fprintf('\n%g min from %s, vantra --exact every minute, %s\n', n, clock_text(r.t(1)), ...
        conditions(opts));
fprintf('%-26s %13s %19s %13s %15s\n', '', 'cost', 'mean |outlet-220|', ...
        sprintf('from min %g', opts.settle), 'within +-5 degC');
for s = r.summary
  fprintf('%s\n', summary_row(s));
end
fprintf('solves: %.2f s, %.0f iterations each on average\n', mean(r.wall), mean(r.iterations));
if opts.estimate
  fprintf('estimates: %.3f s each on average, %g-minute window\n', ...
          mean(r.estimate_wall(2:end)), opts.window);
end
end

% One row of the summary table, as printed.
function row = summary_row(s)
row = sprintf('%-26s %13.6e %14.2f degC %8.2f degC %11.1f min', s.name, s.cost, s.mean_dev, ...
              s.settled, s.inside);
end

% What the run's plant and solves were told, for the table; `short` for a
% title.
function text = conditions(opts, short)
if nargin > 1 && short
  text = sprintf('seen x%g', opts.disturbance);
  if opts.bias ~= 0
    text = sprintf('%s, bias %+g W/m^2', text, opts.bias);
  end
  return
end
text = sprintf('irradiance seen x%g', opts.disturbance);
if opts.bias ~= 0
  text = sprintf('%s, plant bias %+g W/m^2', text, opts.bias);
end
if opts.noise ~= 0
  text = sprintf('%s, outlet noise %g degC', text, opts.noise);
end
end

function label = clock_text(t)
label = sprintf('%02d:%02d:%02d', floor(t / 3600), mod(floor(t / 60), 60), mod(floor(t), 60));
end

function draw(r, opts)
png = opts.png;
to_file = ~isempty(png);
fig = new_figure(~to_file);
hours = r.t / 3600;
span = hours([1 end]);

names = {'closed loop', 'open loop'};
if opts.estimate
  names = {'closed loop, estimated', 'closed loop, true state', 'open loop'};
end

subplot(3, 1, 1);
stairs(hours, [r.flow; r.flow(end)], 'b');
hold on;
if opts.estimate
  stairs(hours, [r.truth.flow; r.truth.flow(end)], 'g');
end
stairs(hours, [r.open.flow; r.open.flow(end)], 'r--');
plot(span, [0.002 0.002], 'k:', span, [0.012 0.012], 'k:');
hold off;
ylim([0 0.014]);
ylabel('flow (m^3/s)');
legend(names{:}, 'Location', 'northeast');
title(sprintf('Applied flow, re-planned every minute (%s)', conditions(opts, true)));

subplot(3, 1, 2);
fine = r.fine.t / 3600;
plot(fine, r.fine.outlet, 'b');
hold on;
if opts.estimate
  plot(fine, r.fine.truth_outlet, 'g');
end
plot(fine, r.fine.open_outlet, 'r--', span, [220 220], 'k', span, [215 215], 'k:', ...
     span, [225 225], 'k:');
hold off;
ylabel('outlet (\circC)');
legend(names{:}, 'Location', 'southeast');
title('Outlet temperature, set-point 220 \pm 5 \circC');

subplot(3, 1, 3);
if opts.estimate
  plot(hours(1:end - 1), r.estimate(:, 33), 'b.-', span, opts.bias * [1 1], 'k:');
  ylabel('irradiance bias (W/m^2)');
  title('Irradiance bias each solve started from (dotted: the plant''s own)');
else
  plot(hours(1:end - 1), r.cost, 'b.-');
  ylabel('horizon cost');
  title('Final cost of each solve over its horizon');
end
xlabel('time of day (h)');
if to_file
  save_png(fig, png, [8 9]);
  close(fig);
end
end
