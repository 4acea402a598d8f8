#!/usr/bin/env python3
"""Plays a device on a pseudo-terminal that Wine shows as COM port N.

serial_peer.py N COMMAND...: links dosdevices/comN of $WINEPREFIX to the
slave of a new pseudo-terminal, runs COMMAND with ULMARA_TEST_COM_PORT=N, and
on the master side answers the first GetTime request with 0x12345678 and
closes the line on the second. The line settings the program asked for
(115200 8N1, no flow control) are checked on the first request. Exits with the
program's code, or 1 when the settings were wrong.
"""
import os
import select
import subprocess
import sys
import termios
import threading

GET_TIME = bytes([0x00, 0x05, 0x00, 0x06, 0x00])
TIME_ANSWER = bytes([0x00, 0x0A, 0x00, 0x06, 0x80, 0x00, 0x78, 0x56, 0x34, 0x12])


def settings_wrong(fd):
    iflag, _, cflag, _, ispeed, ospeed, _ = termios.tcgetattr(fd)
    wrong = []
    if ispeed != termios.B115200 or ospeed != termios.B115200:
        wrong.append("speed")
    if cflag & termios.CSIZE != termios.CS8:
        wrong.append("character size")
    if cflag & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS):
        wrong.append("parity, stop bits or hardware flow control")
    if iflag & (termios.IXON | termios.IXOFF):
        wrong.append("software flow control")
    return wrong


def play(master, slave, problems, stop):
    seen = b""
    requests = 0
    while not stop.is_set():
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            continue
        try:
            seen += os.read(master, 4096)
        except OSError:
            return
        while GET_TIME in seen:
            seen = seen[seen.index(GET_TIME) + len(GET_TIME):]
            requests += 1
            if requests == 1:
                problems.extend(settings_wrong(slave))
                os.write(master, TIME_ANSWER)
            else:
                # The line goes away: the program's side reads an error.
                os.close(slave)
                os.close(master)
                return


def main():
    number = int(sys.argv[1])
    command = sys.argv[2:]
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    devices = os.path.join(prefix, "dosdevices")
    os.makedirs(devices, exist_ok=True)
    master, slave = os.openpty()
    link = os.path.join(devices, "com%d" % number)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    problems = []
    stop = threading.Event()
    peer = threading.Thread(target=play, args=(master, slave, problems, stop), daemon=True)
    peer.start()
    env = dict(os.environ, ULMARA_TEST_COM_PORT=str(number))
    try:
        rc = subprocess.call(command, env=env)
    finally:
        stop.set()
        peer.join()
        os.unlink(link)
    if problems:
        print("serial_peer: line settings wrong: " + ", ".join(problems), file=sys.stderr)
        return 1
    return rc


if __name__ == "__main__":
    sys.exit(main())
