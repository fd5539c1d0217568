# Sourced by the Windows scripts: a throw-away Wine prefix on a private Xvfb
# screen of the given size, both gone when the script exits.
#   wine_session 1280x1024      exports WINEPREFIX, DISPLAY and WINE_WORK
# and Linux helpers that Wine programs reach over loopback:
#   start_helper NAME COMMAND...   sets helper_port

wine_session() {
  WINE_WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-wine.XXXXXX")
  export WINE_WORK WINEPREFIX=$WINE_WORK/prefix WINEARCH=win64 WINEDEBUG=-all
  # No Mono or Gecko installers: nothing here needs them, and they would ask.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  wine_xvfb_pid=
  trap wine_session_end EXIT

  Xvfb -displayfd 3 -nolisten tcp -screen 0 "$1x24" 3>"$WINE_WORK/display" 2>/dev/null &
  wine_xvfb_pid=$!
  for _ in $(seq 200); do
    [[ $(cat "$WINE_WORK/display") == *[0-9] ]] && break
    sleep 0.1
  done
  local display
  display=$(tr -dc 0-9 <"$WINE_WORK/display")
  if [[ -z $display ]]; then
    echo "Xvfb did not start." >&2
    return 1
  fi
  export DISPLAY=:$display

  wineboot -i >/dev/null 2>&1
  # Unmanaged windows: without a window manager, every managed window's close
  # waits two seconds for one.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
  wineserver -w
}

wine_session_end() {
  wineserver -k 2>/dev/null || true  # only this prefix's
  if [[ -n $wine_xvfb_pid ]]; then
    kill "$wine_xvfb_pid" 2>/dev/null || true
    wait "$wine_xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$WINE_WORK"
}

# Starts a Linux helper for the rest of the script: it prints its port first
# and stops when its stdin closes, which is when the script ends.
helper_port=
start_helper() {  # NAME COMMAND...
  local out=${WINE_WORK:-${TMPDIR:-/tmp}}/$1.port fd i
  : >"$out"
  exec {fd}> >(exec "${@:2}" >"$out")
  for ((i = 0; i < 300; i++)); do
    [[ -s $out ]] && break
    sleep 0.1
  done
  helper_port=$(head -n 1 "$out")
  if [[ -z $helper_port ]]; then
    echo "$1 did not start" >&2
    exit 1
  fi
}
