"""The X windows of a process, as xdotool finds them."""
import subprocess


def visible_windows(pid, name):
    """The ids of the process's mapped windows whose title matches the regular expression `name`."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", name],
                           capture_output=True, text=True)
    return found.stdout.split()
