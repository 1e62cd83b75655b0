# A firmware download of the small image beside this script ($TRACES), by qevactl's own loop and
# by the library's. $QEVACTL is the qevactl to run.
"$QEVACTL" --json flash "$TRACES/image.bin"; echo "exit $?"
"$QEVACTL" --json flash --library "$TRACES/image.bin"; echo "exit $?"
