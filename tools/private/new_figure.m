function fig = new_figure(on_screen)
% NEW_FIGURE  A figure on the screen, or an invisible one to print from.
% Octave without a display (octave-cli, a CI job) draws with gnuplot, which
% it loads with a notice that the toolkit is discouraged: the notice is not
% the tool's to print, so it is held back while the figure is made.
if exist('OCTAVE_VERSION', 'builtin')
  quiet = warning('off', 'Octave:gnuplot-graphics');
  restore = onCleanup(@() warning(quiet));
  if isempty(getenv('DISPLAY')) && ~strcmp(graphics_toolkit(), 'gnuplot') ...
      && any(strcmp(available_graphics_toolkits(), 'gnuplot'))
    graphics_toolkit('gnuplot');
  end
end
if on_screen
  fig = figure();
else
  fig = figure('Visible', 'off');
end
end
