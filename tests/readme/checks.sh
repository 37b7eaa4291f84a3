# shellcheck shell=bash
# What the checks of the README and the guide share: a scratch folder removed at the end and
# failures counted. Sourced.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
