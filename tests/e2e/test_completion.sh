#!/bin/bash
# The bash completion of a program (argument 2, its script argument 1) offers what the program
# takes, and nothing it then refuses. The two bash-completion helpers the script calls stand in
# for themselves with the least they do here.
set -u
# shellcheck source=/dev/null
source "$1"
program=$2
name=$(basename "$program")
_init_completion() {
  words=("${COMP_WORDS[@]}")
  cword=$COMP_CWORD
  cur=${words[cword]}
  prev=${words[cword - 1]}
}
_filedir() { COMPREPLY+=(FILES); }

offers() {  # LINE: what completing LINE offers (the line's program is the one under test)
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$program
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "_${name//-/_}"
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
nothing() {  # LINE: completing LINE offers nothing
  local got
  got=$(offers "$1")
  if [[ -n $got ]]; then
    echo "'$1' offers '$got', where nothing fits"
    failed=1
  fi
}

case $name in
  qevactl)
    expect "qevactl in" info
    expect "qevactl ai fi" filter
    expect "qevactl ai filter s" scan
    expect "qevactl ai filter s" set
    expect "qevactl do " toggle
    expect "qevactl --json ai ra" range
    expect "qevactl do 3 --v" --value
    expect "qevactl flash " FILES
    expect "qevactl watch --ch" --changes
    expect "qevactl help ai " filter
    expect "qevactl help ai filter " scan
    nothing "qevactl do 1 "  # a channel, and then no subcommand
    nothing "qevactl ai 3 r"
    nothing "qevactl help ai nothing "
    ;;
  kovrane-sim)
    expect "kovrane-sim r" run
    expect "kovrane-sim run --model " QEVA-3105
    expect "kovrane-sim reset --model QEVA-31" QEVA-3140
    expect "kovrane-sim run ba" bash  # a program to run
    expect "kovrane-sim run -- ba" bash
    expect "kovrane-sim run qevactl " FILES
    expect "kovrane-sim fail DO_Set" DO_SetValue
    expect "kovrane-sim --state " FILES
    expect "kovrane-sim set " ai
    expect "kovrane-sim help se" set
    expect "kovrane-sim replay " FILES
    nothing "kovrane-sim show "
    nothing "kovrane-sim set di 1 "
    ;;
  qevad)
    expect "qevad --reg" --register-map
    expect "qevad --register-map --model QEVA-31" QEVA-3105
    expect "qevad --config " FILES
    expect "qevad --check-config " FILES
    expect "qevad -" --listen
    nothing "qevad --listen "
    nothing "qevad "
    ;;
esac

# Every command the program has, at the top and one level down, as its help lists them.
commands() { "$program" "$@" --help | sed -n '/^Subcommands:/,$s/^  \([a-z-]*\) .*/\1/p'; }
for command in $(commands); do
  expect "$name " "$command"
  for sub in $(commands "$command"); do expect "$name $command " "$sub"; done
done
exit $failed
