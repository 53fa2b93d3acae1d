#!/usr/bin/env bash
# The ordinary users the terminal tests run as, made once per test run (parallel useradd calls
# fail on the password-file lock).
#   setup FILE COUNT DIR...   makes COUNT users with random names and passwords, lets them reach
#                             every DIR, records them in FILE and their passwords in FILE.secret
#                             (readable by the first user only, who runs the tests)
#   cleanup FILE              removes the users, their homes and the access entries
# Not root: nothing to do; the tests then run as the current user.
set -euo pipefail
mode=$1 file=$2
[ "$(id -u)" -eq 0 ] || { rm -f "$file"; exit 0; }

retry() {  # useradd and userdel fail while another tool holds the lock
  local i
  for i in $(seq 60); do
    if "$@"; then return 0; fi
    sleep 0.5
  done
  "$@"
}

cleanup() {
  [ -f "$file" ] || return 0
  while read -r kind a b; do
    case $kind in
      user) retry userdel -r -f "$a" >/dev/null 2>&1 || true ;;
      acl) setfacl -x "u:$b" "$a" 2>/dev/null || true ;;
    esac
  done < <(tac "$file")
  rm -f "$file" "$file.secret"
}

case $mode in
  setup)
    count=$3
    shift 3
    cleanup
    umask 077
    : > "$file"
    : > "$file.secret"
    names=()
    for _ in $(seq "$count"); do
      name=cdt$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
      pass=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
      retry useradd -m -s /bin/bash "$name" >/dev/null
      echo "user $name" >> "$file"
      echo "$name $pass" >> "$file.secret"
      echo "$name:$pass" | retry chpasswd
      names+=("$name")
    done
    # Each user may traverse to the test binaries and the sources (suppression files).
    for dir in "$@"; do
      while [ "$dir" != / ]; do
        for name in "${names[@]}"; do
          if ! runuser -u "$name" -- test -x "$dir"; then
            setfacl -m "u:$name:x" "$dir"
            echo "acl $dir $name" >> "$file"
          fi
        done
        dir=$(dirname "$dir")
      done
    done
    chown "${names[0]}" "$file.secret"
    chmod 600 "$file.secret"
    chmod 644 "$file"
    ;;
  cleanup) cleanup ;;
  *) echo "test_users.sh: unknown mode $mode" >&2; exit 2 ;;
esac
