# bash completion for qevactl: commands, their subcommands and options, image files for flash.
_qevactl() {
  local cur prev words cword
  _init_completion || return

  local globals="--json -v --verbose -h --help"
  local commands="info di do config filter pulse pulse-count diag counter alarm ai wdt cmd flash watch help"
  # The command words typed so far, options and numbers left out.
  local path="" word
  for word in "${words[@]:1:cword-1}"; do
    case $word in
      -*|[0-9]*) ;;
      *) path="${path:+$path }$word" ;;
    esac
  done

  case $prev in
    -i|--interval|-n|--count|--timeout|--mask|--detect|--value) return ;;
  esac

  local candidates
  case $path in
    "") candidates="$commands --version" ;;
    help|help\ *) candidates="$commands" ;;
    do) candidates="set toggle write --value" ;;
    di) candidates="--value" ;;
    do\ write) candidates="--mask" ;;
    config) candidates="di do" ;;
    config\ *|filter|pulse|pulse-count) candidates="--all" ;;
    counter) candidates="start stop clear --all" ;;
    alarm) candidates="clear --all" ;;
    ai) candidates="range enable filter burnout integration" ;;
    ai\ range) candidates="--all" ;;
    ai\ filter) candidates="set scan start progress" ;;
    ai\ filter\ scan) candidates="--timeout" ;;
    ai\ burnout) candidates="--detect --value" ;;
    cmd) candidates="--cr" ;;
    flash)
      candidates="--dry-run --yes --force"
      if [[ $cur != -* ]]; then
        _filedir
        return
      fi
      ;;
    watch) candidates="--interval --count --changes --stop-on-error" ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$candidates $globals" -- "$cur")
}
complete -F _qevactl qevactl
