function [p, ext] = read_field_inputs(pvfile, extfile, caller)
% READ_FIELD_INPUTS  Loop parameters and external input table as vantra reads
% them: the first 18 numbers of pvfile, the complete rows of 4 numbers of
% extfile (at most 1030). caller names the function in error messages.
p = read_numbers(pvfile);
if numel(p) < 18
  error('%s: %s holds fewer than 18 numbers', caller, pvfile);
end
p = p(1:18);
v = read_numbers(extfile);
rows = min(floor(numel(v) / 4), 1030);
if rows < 3
  error('%s: %s holds %d rows; more than 2 are required', caller, extfile, rows);
end
ext = reshape(v(1:4 * rows), 4, rows)';
end
