# Sourced by the scripts (not run): --help, and CMake's configure step with
# the user's -D options.

# Prints the comment at the head of the running script (its usage) and
# exits when any argument is -h or --help; returns otherwise.
corvane_help() {
  local arg
  for arg in "$@"; do
    case "$arg" in
      -h|--help)
        sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//;p}' "$0"
        exit 0 ;;
    esac
  done
}

# corvane_configure BUILD [SCRIPT'S OWN OPTIONS...] -- [USER'S -D OPTIONS...]
#
# Configures BUILD. The user's -D options hold for this run only: an option
# an earlier run was given and this one is not goes back to its default
# (CMake's -U), so that a plain run after `scripts/test
# -DCORVANE_PYTHON_VERSIONS=3.13` builds for every version again. The names
# given are kept in BUILD/corvane-script-options.
corvane_configure() {
  local build=$1 record=$1/corvane-script-options arg name
  shift
  local own=() given=() names=() resets=() before=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do own+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  given=("$@")
  for arg in "${given[@]}"; do
    case "$arg" in
      -D?*) name=${arg#-D}; names+=("${name%%[:=]*}") ;;
    esac
  done
  if [ -f "$record" ]; then
    mapfile -t before <"$record"
  fi
  for name in "${before[@]}"; do
    [ -n "$name" ] || continue
    [[ " ${names[*]} " == *" $name "* ]] || resets+=("-U$name")
  done
  mkdir -p "$build"
  # Until this configure has gone through, the earlier names still count.
  printf '%s\n' "${before[@]}" "${names[@]}" | sed '/^$/d' | sort -u >"$record"
  cmake -S . -B "$build" "${own[@]}" "${resets[@]}" "${given[@]}" || return
  printf '%s\n' "${names[@]}" | sed '/^$/d' | sort -u >"$record"
}
