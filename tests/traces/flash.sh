# A firmware download of the small image beside this script ($TRACES). $QEVACTL is the qevactl
# to run.
"$QEVACTL" --json flash --yes "$TRACES/image.bin"; echo "exit $?"
