function test_vantra_cost(example_dir, probe, golden_dir)
% TEST_VANTRA_COST  vantra_cost inside Octave: cost and temperatures equal to
% the last bit what vantra's own start-up and simulation give for the same
% files (the program probe runs them), the gradient against central
% differences of the cost, and every refusal with its text.
[p, ext] = example_inputs(example_dir);
u0 = 0.004 * ones(180, 1);
% Every flow different, some outside the bounds vantra keeps to.
ramp = 0.002 + 0.01 * ((0:179)' / 179) .^ 2;
ramp([7 100]) = [0.0005 0.015];

% The start schedule: vantra's iteration-0 cost and its temperatures.
[J, g, X] = vantra_cost(u0, p, ext);
[Jref, Xref] = probe_run(probe, example_dir, u0);
assert_same(J, Jref, 'J of the start schedule');
assert(size(X), [181 32]);
assert(all(X(1, :) == 148), 'X(1, :) is not the initial state');
assert(isequal(X, Xref), 'X differs from the simulation');
console = fileread(fullfile(golden_dir, 'console.txt'));
first = regexp(console, '^ +0 +(\S+) *$', 'tokens', 'once', 'lineanchors');
assert(sprintf('%.5e', J), sprintf('%.5e', str2double(first{1})));

% Each way of asking gives the same numbers; a row u is taken as well.
assert(isequal(vantra_cost(u0, p, ext), J));
vantra_cost(u0, p, ext);
assert(isequal(ans, J), 'a bare call left another value in ans');
[J1, g1] = vantra_cost(u0, p, ext);
assert(isequal({J1, g1}, {J, g}));
[J2, g2, X2] = vantra_cost(u0', p, ext);
assert(isequal({J2, g2, X2}, {J, g, X}), 'a row u changed the results');
assert(size(g), [180 1]);

[Jr, gr, Xr] = vantra_cost(ramp, p, ext);
[Jref, Xref] = probe_run(probe, example_dir, ramp);
assert_same(Jr, Jref, 'J of the ramp');
assert(isequal(Xr, Xref), 'X of the ramp differs from the simulation');

% The smallest table and a Chebyshev block, as vantra reads them from its
% files.
cheb = [39600 900 27 152; -1e60 -40 1.5 3; 0 12 -0.5 -1; 0 -3 0.25 0.5; 50400 1 0 0.125];
tables = {ext(1:3, :), cheb};
for t = 1:numel(tables)
  folder = tempname();
  mkdir(folder);
  write_numbers(fullfile(folder, 'pv.txt'), '%.17g\n', p);
  write_numbers(fullfile(folder, 'extinp.txt'), '%.17g %.17g %.17g %.17g\n', tables{t}');
  [Jt, ~, Xt] = vantra_cost(ramp, p, tables{t});
  [Jref, Xref] = probe_run(probe, folder, ramp);
  confirm_recursive_rmdir(false, 'local');
  rmdir(folder, 's');
  assert_same(Jt, Jref, sprintf('J of table %d', t));
  assert(isequal(Xt, Xref), sprintf('X of table %d differs from the simulation', t));
end

% A measured state with input biases, as vantra --state reads it: the same
% numbers, 148 everywhere given explicitly changes no bit, and the biases
% change the cost.
x0 = [linspace(150, 230, 16)'; linspace(149, 228, 16)'; -100; 1.5; -2];
[Jb, ~, Xb] = vantra_cost(ramp, p, ext, x0);
[Jref, Xref] = probe_run(probe, example_dir, ramp, x0);
assert_same(Jb, Jref, 'J from a biased state');
assert(isequal(Xb, Xref), 'X from a biased state differs from the simulation');
assert(isequal(Xb(1, :), x0(1:32)'), 'X(1, :) is not the given state');
[J32, ~, X32] = vantra_cost(ramp, p, ext, x0(1:32)');
[Jref, Xref] = probe_run(probe, example_dir, ramp, x0(1:32));
assert_same(J32, Jref, 'J from a 32-entry state');
assert(isequal(X32, Xref));
assert(J32 ~= Jb, 'the biases changed nothing');
assert(isequal(vantra_cost(ramp, p, ext, [148 * ones(32, 1); 0; 0; 0]), Jr));

% The gradient: central differences of J itself, on components that are not
% negligible against the largest.
h = 1e-7;
schedules = {u0, g; ramp, gr};
for s = 1:rows(schedules)
  [u, grad] = schedules{s, :};
  assert(all(isfinite(grad)), 'gradient not finite');
  checked = 0;
  for k = [1 2 45 90 100 135 179 180]
    if abs(grad(k)) < 1e-3 * max(abs(grad))
      continue
    end
    up = u;
    up(k) = u(k) + h;
    um = u;
    um(k) = u(k) - h;
    fd = (vantra_cost(up, p, ext) - vantra_cost(um, p, ext)) / (2 * h);
    if abs(fd - grad(k)) > 1e-6 * abs(grad(k))
      error('schedule %d, g(%d) = %.10g, central difference %.10g', s, k, grad(k), fd);
    end
    checked = checked + 1;
  end
  assert(checked >= 6, 'too few gradient components checked');
end

% Refusals, sizes before classes before values.
count_msg = '  VANTRA_COST requires 3 or 4 input arguments.';
out_msg = '  VANTRA_COST gives at most 3 output arguments.';
size_msg = @(k) sprintf('  Size mismatch argument %d', k);
class_msg = @(k) sprintf('  Class mismatch argument %d: real, dense double array required', k);
rows_msg = @(n) sprintf('  Argument 3 has %d rows: more than 2 external data points required', n);
flow_msg = @(k, v) sprintf('  Flow %d of argument 1 is %s: flows must be positive and finite', k, v);
good = {u0, p, ext};
cases = {
  'no inputs',              1, {},                                   count_msg;
  'two inputs',             1, good(1:2),                            count_msg;
  'five inputs',            1, [good {x0, 1}],                       count_msg;
  'x0 33 x 1',              1, [good {[x0(1:32); 0]}],               size_msg(4);
  'x0 35 x 2',              1, [good {[x0 x0]}],                     size_msg(4);
  'x0 empty',               1, [good {[]}],                          size_msg(4);
  'int32 x0',               1, [good {int32(x0)}],                   class_msg(4);
  'x0(34) = NaN',           1, [good {at(x0, 34, NaN)}], ...
      '  Entry 34 of argument 4 is nan: the state must be finite';
  'four outputs',           4, good,                                 out_msg;
  'u 179 x 1',              1, with(good, 1, u0(1:179)),             size_msg(1);
  'u 180 x 2',              1, with(good, 1, [u0 u0]),               size_msg(1);
  'u empty',                1, with(good, 1, []),                    size_msg(1);
  'struct u',               1, with(good, 1, struct('a', 1)),        size_msg(1);
  'p 1 x 18',               1, with(good, 2, p'),                    size_msg(2);
  'p 17 x 1',               1, with(good, 2, p(1:17)),               size_msg(2);
  'ext 3 columns',          1, with(good, 3, ext(:, 1:3)),           size_msg(3);
  'ext transposed',         1, with(good, 3, ext'),                  size_msg(3);
  'ext 0 x 4',              1, with(good, 3, zeros(0, 4)),           rows_msg(0);
  'ext 2 x 4',              1, with(good, 3, ext(1:2, :)),           rows_msg(2);
  'ext 1031 x 4',           1, with(good, 3, [ext; ext(1:306, :)]), ...
      '  Argument 3 has 1031 rows: at most 1030 external data points allowed';
  'int32 u, ext 2 x 4',     1, with(with(good, 1, int32(u0)), 3, ext(1:2, :)), rows_msg(2);
  'single u',               1, with(good, 1, single(u0)),            class_msg(1);
  'complex u',              1, with(good, 1, complex(u0, 1)),        class_msg(1);
  'logical p',              1, with(good, 2, p > 0),                 class_msg(2);
  'sparse p',               1, with(good, 2, sparse(p)),             class_msg(2);
  'cell ext',               1, with(good, 3, num2cell(ext)),         class_msg(3);
  'int8 ext, single u',     1, with(with(good, 3, int8(ext)), 1, single(u0)), class_msg(1);
  'u(1) = 0',               1, with(good, 1, at(u0, 1, 0)),          flow_msg(1, '0');
  'u(180) = -0.001',        1, with(good, 1, at(u0, 180, -0.001)),   flow_msg(180, '-0.001');
  'u(90) = NaN',            1, with(good, 1, at(u0, 90, NaN)),       flow_msg(90, 'nan');
  'u(3) = Inf',             1, with(good, 1, at(u0, 3, Inf)),        flow_msg(3, 'inf');
  'u(5) = -0',              1, with(good, 1, at(u0, 5, -0)),         flow_msg(5, '-0');
  'first time NaN',         1, with(good, 3, at(ext, 1, NaN)), ...
      '  First time of argument 3 is nan: it must be finite';
  'first time -Inf',        1, with(good, 3, at(ext, 1, -Inf)), ...
      '  First time of argument 3 is -inf: it must be finite'};
for c = 1:rows(cases)
  [what, nout, args, expected] = cases{c, :};
  msg = call_plugin(@vantra_cost, nout, args);
  if ~strcmp(msg, ['vantra_cost: ' expected])
    error('vantra_cost(%s): got "%s", expected "vantra_cost: %s"', what, msg, expected);
  end
end
disp('vantra_cost: ok');
end

function assert_same(a, b, what)
if a ~= b
  error('%s: %.17g, expected %.17g', what, a, b);
end
end

function args = with(args, k, v)
args{k} = v;
end

function a = at(a, k, v)
a(k) = v;
end

function write_numbers(name, format, values)
fid = fopen(name, 'w');
fprintf(fid, format, values);
fclose(fid);
end

% Cost and trajectory of vantra's start-up on the files of folder (from the
% state x0 when given) and its simulation of schedule u.
function [J, X] = probe_run(probe, folder, u, x0)
in = [tempname() '.txt'];
write_numbers(in, '%.17g\n', u);
state = '';
if nargin > 3
  state = [tempname() '.txt'];
  write_numbers(state, '%.17g\n', x0);
end
[status, out] = system(sprintf('"%s" cost "%s" %s < "%s"', probe, folder, state, in));
delete(in);
if nargin > 3
  delete(state);
end
if status ~= 0
  error('model probe failed (%d): %s', status, out);
end
v = sscanf(out(strfind(out, 'cost ') + 5:end), '%f');
J = v(1);
X = reshape(v(2:end), 32, 181)';
end
