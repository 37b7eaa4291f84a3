function log = make_plant_log(day_dir, file, varargin)
% MAKE_PLANT_LOG  The log of a simulated plant, as vantra-estimate reads it.
%   log = make_plant_log(day_dir, file) runs a loop with the parameters and
%   the external input table of the day in folder day_dir (pv.txt,
%   extinp.txt) under a flow that steps every few minutes, and writes what
%   the plant would have logged to file: rows of time (s), flow in force from
%   that row on (m^3/s), measured outlet (degC, nan where the reading is
%   missing), and the irradiance, ambient and inlet temperature as the table
%   gives them. The plant is what closed_loop runs: ode45 through mobrek on
%   the table, with an irradiance bias of its own (its mirrors collect less
%   than the table says), which must be on the path. Without file, nothing is
%   written.
%
%   Options, as name-value pairs:
%     'Minutes'  plant time, in minutes from the table's first time (40)
%     'Every'    seconds between rows, a divisor of 60 (10)
%     'Bias'     the plant's irradiance bias in W/m^2 (-100)
%     'Noise'    standard deviation of the logged outlet, degC (0.2; a fixed
%                seed, so the log repeats)
%     'Flows'    flow per 10 minutes (default: 0.005 0.007 0.006 0.0065,
%                repeated)
%
%   The shipped examples/passing-clouds/plant.log is
%     make_plant_log('examples/passing-clouds', 'examples/passing-clouds/plant.log')
%   with the plug-ins and tools/ on the path.
opts = struct('minutes', 40, 'every', 10, 'bias', -100, 'noise', 0.2, ...
              'flows', [0.005 0.007 0.006 0.0065]);
opts = name_value_options(opts, varargin, 'make_plant_log');
[p, ext] = read_field_inputs(fullfile(day_dir, 'pv.txt'), fullfile(day_dir, 'extinp.txt'), ...
                             'make_plant_log');
n = round(opts.minutes);
samples = 60 / opts.every;
if n < 1 || samples ~= round(samples) || samples < 1
  error('make_plant_log: Minutes must be at least 1 and Every a divisor of 60');
end
t0 = ext(1, 1);
flow = opts.flows(mod(floor((0:n - 1)' / 10), numel(opts.flows)) + 1);
flow = flow(:);

% From vantra's default start, 148 degC throughout, as closed_loop starts.
x0 = [148 * ones(32, 1); 0; opts.bias; 0; 0];
ode_opts = odeset('RelTol', 1e-8, 'AbsTol', 1e-8);
[~, ~, tf, xf] = integrate_field(flow, t0, x0, p, ext, @ode45, ode_opts, 60, samples);

rows = numel(tf);
saved_state = randn('state');
randn('state', 20261215);
outlet = xf(:, 32) + opts.noise * randn(rows, 1);
randn('state', saved_state);
% Readings the historian lost: one in fifteen, and a dropout of half a minute.
k = (1:rows)';
outlet(mod(k, 15) == 7 | (k >= 100 & k < 103)) = NaN;

applied = [flow; flow(end)];
applied = applied(min(floor((k - 1) / samples) + 1, n + 1));
inputs = interp1(ext(:, 1), ext(:, 2:4), tf);
log = [tf applied outlet inputs];

if nargin > 1 && ~isempty(file)
  fid = fopen(file, 'w');
  if fid < 0
    error('make_plant_log: cannot write %s', file);
  end
  for r = 1:rows
    fprintf(fid, '%.1f %.5f %s %.2f %.2f %.2f\n', log(r, 1), log(r, 2), ...
            outlet_text(log(r, 3)), log(r, 4:6));
  end
  fclose(fid);
end
end

% Two decimals, as the historian keeps them; a lost reading as nan.
function text = outlet_text(v)
if isnan(v)
  text = 'nan';
else
  text = sprintf('%.2f', v);
end
end
