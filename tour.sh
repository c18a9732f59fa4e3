#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A tour of the six demonstrations: for each, its source file and the lines
# of it that matter, one line on what to look for, then its real output and
# exit status.
#   tour.sh [--ask] [BIN_DIR]
# With --ask, each demonstration starts with a question instead; on a
# terminal the tour waits for Enter before it runs the demonstration, and
# gives its line on what to look for after the output, as the answer.
# BIN_DIR is where the tour preset builds them, build/tour/bin beside this
# script, when not given.
set -u

usage='Usage: tour.sh [--ask] [BIN_DIR]
Runs the six demonstrations, each after a line on what to look for (with
--ask, a question answered after it). BIN_DIR holds the programs:
build/tour/bin of this checkout when not given (cmake --workflow --preset
tour builds them there).'
ask=false
case ${1-} in
    -h | --help)
        printf '%s\n' "$usage"
        exit 0
        ;;
    --ask)
        ask=true
        shift
        ;;
    -*)
        printf 'tour.sh: unknown option %s\n%s\n' "$1" "$usage" >&2
        exit 2
        ;;
esac
bin=${1:-$(dirname "$0")/build/tour/bin}
if [[ ! -x $bin/forkvalue || ! -x $bin/forkloop ]]; then
    printf 'tour.sh: %s holds no demonstrations.\n' "$bin" >&2
    printf 'Build them first: cmake --workflow --preset tour (they go to build/tour/bin).\n' >&2
    exit 2
fi

# Text wrapped at the terminal's width (80 columns elsewhere), between words.
width=80
if [[ -t 1 ]]; then
    width=$(tput cols 2>/dev/null || echo 80)
fi
say() {
    printf '%s\n' "$*" | fold -s -w "$width" | sed 's/ *$//'
}

# The checkout the tour is in, which holds the demonstrations' sources.
here=$(cd "$(dirname "$0")" && pwd) || exit 1

# lines FILE TEXT...: names FILE, a source file of the checkout, and shows
# each of its lines that holds one of the TEXTs, numbered as an editor
# numbers them. A tour copied out of its checkout names the file only.
lines() {
    local file=$1
    shift
    if [[ ! -r $here/$file ]]; then
        say "Its source is $file, in forkkit's checkout."
        return
    fi
    say "From $file:"
    awk -v texts="$(printf '%s\n' "$@")" '
        BEGIN { count = split(texts, wanted, "\n") }
        {
            for (i = 1; i <= count; i++) {
                if (wanted[i] != "" && index($0, wanted[i])) {
                    printf "%4d  %s\n", NR, $0
                    next
                }
            }
        }' "$here/$file"
}

# show SOURCE TEXTS QUESTION ANSWER COMMAND...
# TEXTS picks SOURCE's lines to show, one text a line.
show() {
    local source=$1 texts=$2 question=$3 answer=$4
    shift 4
    local picked=()
    mapfile -t picked <<<"$texts"
    printf '\n'
    if $ask; then
        lines "$source" "${picked[@]}"
        say "?? $question"
        if [[ -t 0 && -t 1 ]]; then
            printf '(think, then press Enter) '
            read -r || true
        fi
        printf '$ %s\n' "$(shown "$@")"
    else
        say "== $answer"
        lines "$source" "${picked[@]}"
        printf '$ %s\n' "$(shown "$@")"
    fi
    "$@"
    local status=$?
    # forkexec ends with "Child Complete" and no line end: start a new line.
    printf '\n[exit status %d]\n' "$status"
    if $ask; then
        say "== $answer"
    fi
}

# A command as the reader would type it: the kit's folder as $kit.
shown() {
    local words=() word
    for word in "$@"; do
        words+=("${word/#$bin/\$kit}")
    done
    printf '%s' "${words[*]}"
}

start=$PWD
bin=$(cd "$bin" && pwd) || exit 1
# The kit's folder, as the reader would name it from where the tour began.
kit=${bin#"$start"/}
if [[ $bin == "$start" ]]; then
    kit=.
fi
say 'The demonstrations are in this folder; below, $kit stands for it:'
printf '$ kit=%s\n' "$kit"

# forkexec's child lists the folder it runs in: a folder of the tour's own,
# holding a few known files, removed when the tour ends.
folder=$(mktemp -d "${TMPDIR:-/tmp}/forkkit-tour-XXXXXX") || exit 1
trap 'rm -rf "$folder"' EXIT
touch "$folder/alpha" "$folder/beta" "$folder/gamma"
cd "$folder" || exit 1

show memory/forkvalue.cpp $'constinit int value\nfork()\nvalue += 15\nChild: value\nwait(nullptr)\nPARENT: value' \
    "value starts at 5; the child adds 15 and prints it, the parent waits, then prints its own. What does each print?" \
    "forkvalue: the child's value becomes 20; the parent, printing after wait, still has 5" \
    "$bin/forkvalue"
show memory/forkarray.cpp $'constinit int nums\nfork()\nnums[i] *= -i\nCHILD: %d\nwait(nullptr)\nPARENT: %d' \
    "The child changes every number of the array; after wait, what does the parent's array hold?" \
    "forkarray: the child multiplies each by minus its index; the parent's array is untouched" \
    "$bin/forkarray"
show identity/forkpids.cpp $'fork()\npid1 = getpid()\npid = %d\npid1 = %d\nwait(nullptr)' \
    "What does fork return in the child, and what in the parent? How do those values relate to each one's own pid? And on a terminal, whose line comes first?" \
    "forkpids: fork returns 0 in the child and the child's pid in the parent; pid1 is each one's own pid. The parent prints before it waits: on a terminal either line can come first, as the count of many runs below shows" \
    "$bin/forkpids"
if [[ -x $bin/forktree ]]; then
    say "How often each order comes, in 100 runs on a new terminal each:"
    printf '$ %s\n' "$(shown "$bin/forktree" --runs 100 --stdout tty "$bin/forkpids")"
    "$bin/forktree" --runs 100 --stdout tty "$bin/forkpids" 2>&1 |
        sed -n '/^Outputs/,/^$/p; /^In outputs, <pK>/,$p'
fi
show replace/forkexec.cpp $'fork()\nexeclp(\nprintf("LINE J")\nwait(nullptr)\nprintf("Child Complete")' \
    "The child calls execlp to become /bin/ls, then prints LINE J. Is LINE J ever printed, and when does the parent print Child Complete?" \
    "forkexec: LINE J is never printed. An exec that works does not return: it replaces the child's program with ls, and the printf after it went with the old program. Only a failed exec returns to print it. ls lists this folder (alpha, beta, gamma) and ends; the parent's wait returns then, and it prints Child Complete" \
    "$bin/forkexec"

if [[ -x $bin/forktree ]]; then
    show fanout/forkthrice.cpp 'fork() < 0' \
        "Three forks in a row, and every process goes on to the next. How many processes in all?" \
        "forkthrice: each fork doubles the processes, so three make 2 x 2 x 2 = 8 (tree drawn by forktree). \"(outlived its parent)\" marks a process whose parent had already ended when it ended: nobody here waits, so a child often ends after its parent" \
        "$bin/forktree" "$bin/forkthrice"
    show fanout/forkloop.cpp $'for (i = 0\nfork() < 0' \
        "Four passes of a loop with one fork each. How many processes, and how many does each create?" \
        "forkloop: four passes double the processes four times: 16. Each creates a child in every pass left after its own creation: the first 4, its first child 3, those made in the last pass none (tree drawn by forktree)" \
        "$bin/forktree" "$bin/forkloop"
else
    show fanout/forkthrice.cpp 'fork() < 0' \
        "Three forks in a row, and every process goes on to the next. How many processes in all?" \
        "forkthrice: three forks in a row make 8 processes, silently" "$bin/forkthrice"
    show fanout/forkloop.cpp $'for (i = 0\nfork() < 0' \
        "Four passes of a loop with one fork each. How many processes, and how many does each create?" \
        "forkloop: four forks in a loop make 16 processes, silently" "$bin/forkloop"
fi

printf '\n'
say "The tour is over. Next: docs/teaching.md, a question, a command and an answer for each demonstration, and exercises to try with forktree."
