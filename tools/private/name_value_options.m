function opts = name_value_options(opts, args, caller)
% NAME_VALUE_OPTIONS  Apply name-value pairs args to the defaults opts; names
% are case-insensitive and must be fields of opts.
if mod(numel(args), 2) ~= 0
  error('%s: options come in name-value pairs', caller);
end
for k = 1:2:numel(args)
  if ~ischar(args{k}) || ~isfield(opts, lower(args{k}))
    error('%s: unknown option %s', caller, num2str(args{k}));
  end
  name = lower(args{k});
  opts.(name) = args{k + 1};
end
end
