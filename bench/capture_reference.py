"""The reference for a loud tool: capture both streams with Python's
subprocess.run, decode standard error lossily and search it for the reply,
as a straightforward script would. Usage: capture_reference.py TOOL TOKEN"""
import subprocess
import sys

tool, token = sys.argv[1], sys.argv[2]
result = subprocess.run([tool, "stop", "nosuchid"], capture_output=True)
text = result.stderr.decode("utf-8", errors="replace")
sys.exit(0 if token in text else 1)
