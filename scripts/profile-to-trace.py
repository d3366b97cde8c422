#!/usr/bin/env python3
"""Writes a profiling dump (CSV, nanosecond stamps) as a trace in the trace
event JSON format, in microseconds with three decimals, so that reading the
trace back gives exactly the dump's stamps.

Usage: profile-to-trace.py PROFILE.csv OBJECT-FORM.json ARRAY-FORM.json
"""
import csv
import json
import sys


def micros(nanoseconds):
    return "%d.%03d" % divmod(int(nanoseconds), 1000)


def main():
    source, object_path, array_path = sys.argv[1:4]
    events = []
    with open(source, newline="") as f:
        for row in csv.DictReader(f):
            start, end = int(row["task_start_time"]), int(row["task_end_time"])
            args = {"loop": int(row["loop"]), "model_name": row["model_name"],
                    "op_type": row["op_type"], "task_id": int(row["task_id"])}
            events.append('{"name": %s, "cat": %s, "ph": "X", "ts": %s, "dur": %s, '
                          '"pid": %s, "tid": %s, "args": %s}' % (
                              json.dumps(row["op_name"]), json.dumps(row["op_type"]),
                              micros(start), micros(end - start), row["device_id"],
                              row["stream_id"], json.dumps(args)))
    body = "[\n" + ",\n".join(events) + "\n]"
    with open(object_path, "w") as f:
        f.write('{"displayTimeUnit": "ns", "traceEvents": ' + body + "}\n")
    with open(array_path, "w") as f:
        f.write(body + "\n")


if __name__ == "__main__":
    main()
