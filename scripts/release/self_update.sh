# Sourced by the release checks: a next release on the local service, and the check
# that a daemon replaced its program with it and came back as it, in place.

# publish_next SERVICE_DIR ARM64_EXE AMD64_EXE: puts a next build of each executable
# (the same program with a section of its own added, so another digest) in the
# service's download folder with a latest.json naming them, as the release publishes
# them. Sets next_arm64 and next_amd64 to their digests.
publish_next() {
  local releases=$1/releases arm=$2 amd=$3 note
  mkdir -p "$releases"
  note=$(mktemp)
  echo "the next release, made at $(date -u +%FT%TZ)" >"$note"
  aarch64-linux-gnu-objcopy --add-section .quorvane.next="$note" "$arm" "$releases/quorvane-arm64"
  objcopy --add-section .quorvane.next="$note" "$amd" "$releases/quorvane-amd64"
  chmod 0755 "$releases/quorvane-arm64" "$releases/quorvane-amd64"
  rm -f "$note"
  next_arm64=$(sha256sum "$releases/quorvane-arm64" | cut -d' ' -f1)
  next_amd64=$(sha256sum "$releases/quorvane-amd64" | cut -d' ' -f1)
  printf '{"arm64": {"sha256": "%s", "size": %d, "path": "quorvane-arm64"},\n "amd64": {"sha256": "%s", "size": %d, "path": "quorvane-amd64"}}\n' \
    "$next_arm64" "$(stat -c %s "$releases/quorvane-arm64")" "$next_amd64" "$(stat -c %s "$releases/quorvane-amd64")" \
    >"$releases/latest.json"
}

# updated_in_place PROGRAM DIGEST SECONDS: waits up to SECONDS for the daemon started
# from PROGRAM (its data folder beside it) to log that it runs as DIGEST, then checks
# that PROGRAM is that build, that no download was left beside it and that the log says
# it updated and restarted. Prints what is wrong and fails otherwise.
updated_in_place() {
  local program=$1 digest=$2 seconds=$3
  local log
  log="$(dirname "$program")/data/quorvane.log"
  local deadline=$((SECONDS + seconds))
  until grep -q "quorvane ${digest:0:12} daemon" "$log" 2>/dev/null; do
    if ((SECONDS >= deadline)); then
      echo "the daemon did not come back as ${digest:0:12}: $(tail -n 5 "$log" 2>/dev/null)"
      return 1
    fi
    sleep 0.2
  done
  [[ "$(sha256sum "$program" | cut -d' ' -f1)" == "$digest" ]] || { echo "$program was not replaced"; return 1; }
  ! compgen -G "$program.new*" >/dev/null || { echo "a download was left beside $program"; return 1; }
  grep -q "updated; restarting" "$log" || { echo "no update in $log"; return 1; }
}
