function [message, out] = call_plugin(f, nout, args)
% CALL_PLUGIN  Call plug-in f with the inputs args, asking for nout results
% (0 or more). Gives the error text ('' when the call returned) and the first
% result.
message = '';
out = [];
try
  if nout == 0
    f(args{:});
  else
    outs = cell(1, nout);
    [outs{:}] = f(args{:});
    out = outs{1};
  end
catch err
  message = err.message;
end
end
