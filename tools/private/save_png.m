function save_png(fig, file, inches)
% SAVE_PNG  Write a figure to a PNG file of inches(1) x inches(2) at 100 dpi.
set(fig, 'PaperUnits', 'inches', 'PaperPosition', [0 0 inches(:)']);
device = '-dpng';
if exist('OCTAVE_VERSION', 'builtin')
  if strcmp(get(fig, '__graphics_toolkit__'), 'gnuplot')
    % gnuplot draws the PNG itself; Octave's -dpng would go through Ghostscript.
    device = '-dpngcairo';
  end
  % print looks for Ghostscript whatever the format and says when it is
  % missing; a PNG needs none.
  quiet = warning('off', 'print:nogs');
  restore = onCleanup(@() warning(quiet));
end
print(fig, device, '-r100', file);
end
