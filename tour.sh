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

cd "$bin" || exit 1

show "forkvalue: the child's value becomes 20; the parent, printing after wait, still has 5" \
    ./forkvalue
show "forkarray: the child negates and squares its copy; the parent's array is untouched" \
    ./forkarray
show "forkpids: fork returns 0 in the child and the child's pid in the parent" \
    ./forkpids
show "forkexec: the child becomes /bin/ls and lists this folder; the parent then says so" \
    ./forkexec

if [[ -x ./forktree ]]; then
    show "forkthrice: three forks in a row make 8 processes (tree drawn by forktree)" \
        ./forktree -- ./forkthrice
    show "forkloop: four forks in a loop make 16 processes (tree drawn by forktree)" \
        ./forktree -- ./forkloop
else
    show "forkthrice: three forks in a row make 8 processes, silently" ./forkthrice
    show "forkloop: four forks in a loop make 16 processes, silently" ./forkloop
fi
