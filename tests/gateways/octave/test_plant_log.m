function test_plant_log(day)
% The plant log shipped with the day is what make_plant_log makes of it: the
% same rows, flows and lost readings, the values to the two decimals the log
% keeps (one digit of leeway for a rounding that falls the other way).
file = [tempname() '.log'];
cleanup = onCleanup(@() delete_if_there(file));
make_plant_log(day, file);
made = read_log(file);
shipped = read_log(fullfile(day, 'plant.log'));
assert(size(made), size(shipped));
assert(made(:, 1:2), shipped(:, 1:2));
assert(isnan(made(:, 3)), isnan(shipped(:, 3)));
measured = ~isnan(made(:, 3));
assert(made(measured, 3), shipped(measured, 3), 0.0100001);
assert(made(:, 4:6), shipped(:, 4:6), 0.0100001);
end

function rows = read_log(file)
fid = fopen(file, 'r');
assert(fid >= 0, 'cannot read %s', file);
values = fscanf(fid, '%f');
fclose(fid);
assert(mod(numel(values), 6), 0);
rows = reshape(values, 6, [])';
end

function delete_if_there(file)
if exist(file, 'file')
  delete(file);
end
end
