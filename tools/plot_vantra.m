function varargout = plot_vantra(folder, png, labels)
% PLOT_VANTRA  Plot the result of a vantra run, or compare several.
%   plot_vantra(folder) reads folder/vantra.dat and folder/time.dat and
%   draws, one above the other: the flow schedule with its bounds
%   (0.002 and 0.012 m^3/s), the outlet temperature against the 220 degC
%   set-point, and the cost after each iteration.
%   plot_vantra({folder1, folder2, ...}) overlays the runs of the folders,
%   each in a colour of its own, with a legend naming each run (the last
%   part of its folder name) and its final cost;
%   plot_vantra(folders, png, labels) names them by the cell array labels.
%   plot_vantra(folder, png) also saves the figure as the PNG file png; the
%   figure is then drawn without showing a window.
%   fig = plot_vantra(...) returns the figure handle.
if nargin < 1
  folder = '.';
end
folders = folder;
if ischar(folders)
  folders = {folders};
end
if nargin < 3 || isempty(labels)
  labels = cellfun(@run_name, folders, 'UniformOutput', false);
end
if numel(labels) ~= numel(folders)
  error('plot_vantra: %d labels for %d runs', numel(labels), numel(folders));
end
to_file = nargin >= 2 && ~isempty(png);
runs = cellfun(@read_vantra_run, folders, 'UniformOutput', false);
many = numel(runs) > 1;
if many
  % One colour per run in every panel.
  flow_colours = {'b', 'r', [0 0.6 0], 'm', 'c', 'k'};
  outlet_colours = flow_colours;
else
  flow_colours = {'b'};
  outlet_colours = {'r'};
end
if numel(runs) > numel(flow_colours)
  error('plot_vantra: at most %d runs in one figure', numel(flow_colours));
end

fig = new_figure(~to_file);

subplot(3, 1, 1);
hold on;
for k = 1:numel(runs)
  run = runs{k};
  stairs(run.t / 3600, [run.flow; run.flow(end)], 'Color', flow_colours{k});
end
span = runs{1}.t([1 end]) / 3600;
plot(span, [0.002 0.002], 'k--', span, [0.012 0.012], 'k--');
hold off;
box on;
ylim([0 0.014]);
ylabel('flow (m^3/s)');
if many
  title('Flow schedules and bounds');
else
  title('Flow schedule and bounds');
end

subplot(3, 1, 2);
hold on;
for k = 1:numel(runs)
  run = runs{k};
  plot(run.t / 3600, run.x(:, 32), 'Color', outlet_colours{k});
end
plot(span, [220 220], 'k--');
hold off;
box on;
ylabel('outlet (\circC)');
xlabel('time of day (h)');
if many
  names = cell(size(runs));
  for k = 1:numel(runs)
    names{k} = run_label(labels{k}, runs{k});
  end
  % Below the set-point, after the warm-up: the free corner.
  legend(names{:}, 'Location', 'southeast');
  title('Outlet temperatures and set-point');
else
  title('Outlet temperature and set-point');
end

subplot(3, 1, 3);
if all(cellfun(@(run) isempty(run.cost), runs))
  text(0.5, 0.5, 'no time.dat', 'HorizontalAlignment', 'center');
  axis off;
else
  for k = 1:numel(runs)
    run = runs{k};
    if ~isempty(run.cost)
      semilogy(run.iter, run.cost, '.-', 'Color', flow_colours{k});
      hold on;
    end
  end
  hold off;
  xlabel('iteration');
  ylabel('cost after the iteration');
end

if to_file
  save_png(fig, png, [8 9]);
end
% The handle only when asked for: a bare call prints no "ans = 1".
if nargout > 0
  varargout{1} = fig;
end
end

function name = run_name(folder)
[~, name, ext] = fileparts(regexprep(folder, '[/\\]+$', ''));
name = [name ext];
if isempty(name)
  name = folder;
end
end

function label = run_label(name, run)
if isempty(run.cost)
  label = sprintf('%s (no time.dat)', name);
else
  label = sprintf('%s: final cost %.6g', name, run.cost(end));
end
end
