#!/bin/sh
# Fails when the module defines an exported symbol beyond its entry, the
# five bridge functions and the live calibration's two (the toolchain's own
# _init, _fini and the like aside).
set -eu
allowed="init_module init_dori_bridge close_dori_bridge dori_set_status dori_get_status dori_set_group
         xf86TOPOSGetCalibration xf86TOPOSSetCalibration"
extra=$(nm -D --defined-only "$1" | awk '{print $NF}' |
    grep -v -x -E '_init|_fini|_edata|_end|__bss_start' |
    grep -v -x -F -e init_module -e init_dori_bridge -e close_dori_bridge \
        -e dori_set_status -e dori_get_status -e dori_set_group -e xf86TOPOSGetCalibration \
        -e xf86TOPOSSetCalibration || true)
for s in $allowed; do
    nm -D --defined-only "$1" | awk '{print $NF}' | grep -q -x "$s" || { echo "missing: $s"; exit 1; }
done
if [ -n "$extra" ]; then
    echo "exported beyond the entry, the bridge and the calibration:"; echo "$extra"; exit 1
fi
echo "exports: $allowed"
