function [t, y, x] = simulate_field(flow, pvfile, extfile, varargin)
% SIMULATE_FIELD  Simulate the collector field under a flow schedule.
%   [t, y, x] = simulate_field(flow, pvfile, extfile) integrates the field
%   model with ode45, taking the state derivative from the plug-in mobrek
%   and the outputs from fyrlan. flow holds one flow (m^3/s) per 60 s
%   interval, starting at the first time of the external input table;
%   pvfile is the parameter file (pv.txt) and extfile the external input
%   file (extinp.txt), read as vantra reads them. Every temperature starts
%   at 148 degC and the cost at 0, as in vantra.
%   Returns the interval boundary times t (s), the outputs y at those times
%   (columns: outlet temperature, irradiance, ambient and inlet
%   temperature) and the 33 states x, and plots the outlet temperature.
%
%   Options, as name-value pairs:
%     'Solver'    'ode45' (default) or 'ode23s'
%     'RelTol'    relative tolerance (default 1e-6)
%     'AbsTol'    absolute tolerance (default 1e-6)
%     'Interval'  length of a flow interval in s (default 60)
%     'X0'        initial state, 33 x 1 or 36 x 1 (with input biases)
%     'Png'       file name: save the plot there, without showing a window
%     'Plot'      false to skip the plot
opts = struct('solver', 'ode45', 'reltol', 1e-6, 'abstol', 1e-6, 'interval', 60, ...
              'x0', [148 * ones(32, 1); 0], 'png', '', 'plot', true);
opts = name_value_options(opts, varargin, 'simulate_field');

[p, ext] = read_field_inputs(pvfile, extfile, 'simulate_field');
[t, x] = integrate_field(flow, ext(1, 1), opts.x0, p, ext, str2func(opts.solver), ...
                         odeset('RelTol', opts.reltol, 'AbsTol', opts.abstol), opts.interval, 1);
n = numel(flow);
y = zeros(n + 1, 4);
for k = 1:n + 1
  y(k, :) = fyrlan(t(k), x(k, :)', [], 0, p, ext)';
end

if opts.plot
  to_file = ~isempty(opts.png);
  fig = new_figure(~to_file);
  hours = t / 3600;
  plot(hours, y(:, 1), 'r', hours([1 end]), [220 220], 'k--', hours, y(:, 4), 'b:');
  legend('outlet', 'set-point', 'inlet', 'Location', 'southeast');
  xlabel('time of day (h)');
  ylabel('temperature (\circC)');
  title(sprintf('Simulated outlet temperature (%s)', opts.solver));
  if to_file
    save_png(fig, opts.png, [8 5]);
  end
end
end
