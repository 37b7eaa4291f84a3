#!/usr/bin/env bash
# Every #include of the project's C++ points down the floors: the model, the
# engine, files/, methods/, then estimator/ (fieldbus/ on files/ alone,
# monitor/, the operator's view, on nothing of ours); a
# program's room (a folder named vantra or vantra-*) is included by itself
# and by the tests, benchmarks and
# fuzz targets, never by a library, the plug-ins, the Python module or
# another program. Prints every include that points the wrong way.
# Usage: check_layers.sh SOURCE-DIR
set -u
root=${1:?usage: check_layers.sh SOURCE-DIR}
cd -- "$root" || exit 2

# What each library folder may include besides itself and the standard headers.
declare -A allowed=(
    [model]=""
    [engine]="model"
    [files]="model engine"
    [methods]="model engine files"
    [estimator]="model engine files methods"
    [fieldbus]="files"
    [monitor]=""
)

bad=0
report() {
    echo "$1: includes \"$2\": $3"
    bad=1
}

while IFS= read -r file; do
    dir=${file%%/*}
    while IFS= read -r target; do
        top=${target%%/*}
        [ "$top" = "$target" ] && continue  # a header of its own folder or a system one
        [ "$top" = "$dir" ] && continue
        [ -d "$top" ] || continue  # not one of ours
        if [[ $top == vantra || $top == vantra-* ]]; then
            case $dir in
                tests | bench | fuzz) ;;
                *) report "$file" "$target" "a program's room" ;;
            esac
            continue
        fi
        if [ -n "${allowed[$dir]+set}" ]; then
            case " ${allowed[$dir]} " in
                *" $top "*) ;;
                *) report "$file" "$target" "$top/ is not below $dir/" ;;
            esac
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -path ./build -prune -o -path ./.git -prune -o \
              -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort)

if [ "$bad" -eq 0 ]; then echo "every include points down"; fi
exit "$bad"
