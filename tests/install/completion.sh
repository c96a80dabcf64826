#!/usr/bin/env bash
# The bash completion offers every option --help lists, board numbers after
# --list and --board, and files after a FILE option.
#   completion.sh KVBENCH COMPLETION_FILE
set -uo pipefail
. "$(dirname "$0")/common.sh"
kvbench=$1 script=$2
bc=/usr/share/bash-completion/bash_completion
[ -r "$bc" ] || skip "bash-completion is not installed (scripts/setup installs it)"

# Completes the last of the words as bash splits a command line (an "="
# is a word of its own) and prints the candidates sorted, one a line.
complete_words() {
  bash --norc --noprofile -c '
    . "$1"; . "$2"; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE=$1; prev=$1; shift
    for w; do
      if [ "$w" = "=" ] || [ "$prev" = "=" ]; then COMP_LINE+=$w; else COMP_LINE+=" $w"; fi
      prev=$w
    done
    COMP_POINT=${#COMP_LINE}
    _kvbench "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' complete "$bc" "$script" "$kvbench" "$@" | sort
}

expect() { # description, expected (one a line), words...
  local what=$1 expected=$2 got
  shift 2
  got=$(complete_words "$@")
  [ "$got" = "$expected" ] || fail "$what: 'kvbench $*<TAB>' offers [$(echo $got)], expected [$(echo $expected)]"
}

listed=$(help_options "$kvbench")
expect "every option of --help" "$listed" --
expect "options by prefix" "$(grep -- '^--ve' <<<"$listed")" --ve
boards=$(printf '%s\n' 0 1 2 3 4 5 6 7)
expect "boards after --list" "$boards" --list ''
expect "boards after --board" "$boards" --decode x.vcd --board ''
expect "boards after --board=" "$boards" --board = ''

cd "$scratch" && mkdir rec && touch rec/a.trace rec/b.vcd || exit 1
expect "files after --trace" "$(printf '%s\n' rec/a.trace rec/b.vcd)" --trace rec/
expect "files after --decode=" "rec/b.vcd" --decode = rec/b
expect "nothing after a plain option" "" --sim ''
finish
