#!/bin/bash
# The bash completion of qevactl (argument 1) offers what qevactl (argument 2) takes. The two
# bash-completion helpers it calls stand in for themselves with the least they do here.
set -u
# shellcheck source=/dev/null
source "$1"
qevactl=$2
_init_completion() {
  words=("${COMP_WORDS[@]}")
  cword=$COMP_CWORD
  cur=${words[cword]}
  prev=${words[cword - 1]}
}
_filedir() { COMPREPLY=(FILES); }

offers() {  # LINE: what completing LINE offers
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qevactl
  echo "${COMPREPLY[*]}"
}
failed=0
expect() {  # LINE WORD: completing LINE offers WORD
  local got
  got=$(offers "$1")
  if [[ " $got " != *" $2 "* ]]; then
    echo "'$1' offers '$got', not '$2'"
    failed=1
  fi
}

expect "qevactl in" info
expect "qevactl ai fi" filter
expect "qevactl ai filter s" scan
expect "qevactl ai filter s" set
expect "qevactl do " toggle
expect "qevactl --json ai ra" range
expect "qevactl do 3 --v" --value
expect "qevactl flash " FILES
expect "qevactl watch --ch" --changes
# Every command qevactl has, at the top and one level down.
commands() { "$qevactl" "$@" --help | sed -n '/^Subcommands:/,$s/^  \([a-z-]*\) .*/\1/p'; }
for command in $(commands); do
  expect "qevactl " "$command"
  for sub in $(commands "$command"); do expect "qevactl $command " "$sub"; done
done
exit $failed
