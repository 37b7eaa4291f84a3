function [t, x, tf, xf] = integrate_field(flow, t0, x0, p, ext, solver, ode_opts, interval, samples)
% INTEGRATE_FIELD  Integrate the field through mobrek under a flow schedule.
%   flow holds one flow per interval of interval seconds from t0; x0 is the
%   initial state (33 or 36 entries). Returns the boundary times t and the
%   states x there, and the states xf at the times tf that split every
%   interval into samples equal parts (boundaries included).
n = numel(flow);
t = t0 + interval * (0:n)';
x = zeros(n + 1, numel(x0));
x(1, :) = x0(:)';
tf = zeros(n * samples + 1, 1);
xf = zeros(n * samples + 1, numel(x0));
tf(1) = t0;
xf(1, :) = x(1, :);
% The flow jumps at every boundary: each interval is its own integration.
for k = 1:n
  u = flow(k);
  rhs = @(tt, xx) mobrek(tt, xx, [], u, p, ext);
  span = linspace(t(k), t(k + 1), samples + 1);
  [ts, xs] = solver(rhs, span, x(k, :)', ode_opts);
  x(k + 1, :) = xs(end, :);
  rows = (k - 1) * samples + (2:samples + 1);
  if samples == 1
    tf(rows) = t(k + 1);
    xf(rows, :) = xs(end, :);
  else
    tf(rows) = ts(end - samples + 1:end);
    xf(rows, :) = xs(end - samples + 1:end, :);
  end
end
end
