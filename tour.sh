#!/usr/bin/env bash
# A tour of the six demonstrations: for each, one line on what to look for,
# then its real output and exit status. Usage: tour.sh BIN_DIR
set -u

bin=${1:?usage: tour.sh BIN_DIR}

show() {
    local heading=$1
    shift
    printf '\n== %s\n$ %s\n' "$heading" "$*"
    "$@"
    local status=$?
    # forkexec ends with "Child Complete" and no line end: start a new line.
    printf '\n[exit status %d]\n' "$status"
}

bin=$(cd "$bin" && pwd) || exit 1
# forkexec's child lists the folder it runs in: a folder of the tour's own,
# holding a few known files, removed when the tour ends.
folder=$(mktemp -d "${TMPDIR:-/tmp}/forkkit-tour-XXXXXX") || exit 1
trap 'rm -rf "$folder"' EXIT
touch "$folder/alpha" "$folder/beta" "$folder/gamma"
cd "$folder" || exit 1

show "forkvalue: the child's value becomes 20; the parent, printing after wait, still has 5" \
    "$bin/forkvalue"
show "forkarray: the child multiplies each by minus its index; the parent's array is untouched" \
    "$bin/forkarray"
show "forkpids: fork returns 0 in the child and the child's pid in the parent; pid1 is each one's own pid" \
    "$bin/forkpids"
show "forkexec: the child becomes /bin/ls and lists this folder (alpha, beta, gamma); the parent then says so" \
    "$bin/forkexec"

if [[ -x $bin/forktree ]]; then
    show "forkthrice: three forks in a row make 8 processes (tree drawn by forktree)" \
        "$bin/forktree" -- "$bin/forkthrice"
    show "forkloop: four forks in a loop make 16 processes (tree drawn by forktree)" \
        "$bin/forktree" -- "$bin/forkloop"
else
    show "forkthrice: three forks in a row make 8 processes, silently" "$bin/forkthrice"
    show "forkloop: four forks in a loop make 16 processes, silently" "$bin/forkloop"
fi
