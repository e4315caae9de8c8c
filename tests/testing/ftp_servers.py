#!/usr/bin/python3
"""FTP servers with the habits of awkward real ones, for the FTP connection tests.

Usage: ftp_servers.py --root DIR --port N --user U --password P --flavour NAME

Flavours:
  full        pyftpdlib as it is (MLSD, MDTM, MFMT, SITE CHMOD)
  windows     MS-DOS style LIST (12-hour clock, two-digit years), no MLST, MDTM to read times
  windows24   MS-DOS style LIST (24-hour clock, dd.mm.yyyy, "." thousands separators), no MLST,
              no MDTM
  plain       no MLST, no MFMT, no SITE CHMOD; MDTM reads times and sets them ("MDTM time path")
  minimal     no MLST, no MDTM, no MFMT, no SITE CHMOD: times cannot be set
  badline     no MLST; every LIST carries a line no parser understands
  badnames    no MLST; every LIST adds entries named ".", "..", "../escape" and "a/b"
  badmlsd     as full, but every MLSD adds the lines of BAD_MLSD: entries that cannot be read
  badlist     no MLST; every LIST adds the lines of BAD_LIST: entries that cannot be read
  norename    as full, but RNTO refuses to replace an existing file
  drop        drops the control connection in the middle of every RETR and STOR
  mute        greets, then never answers a command
  single      as full, but one logged-in session at a time (421 to another's USER)

Prints READY on standard output once it accepts connections. Listens on 127.0.0.1 only.
"""

import argparse
import calendar
import logging
import os
import re
import stat
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

DROP_AFTER = 256 * 1024


def without(cmds, *names):
    return {k: v for k, v in cmds.items() if k not in names}


def windows_line(path, name, clock24):
    st = os.stat(path)
    t = time.localtime(st.st_mtime)
    if clock24:
        when = time.strftime("%d.%m.%Y  %H:%M", t)
    else:
        when = time.strftime("%m-%d-%y  %I:%M%p", t)
    if stat.S_ISDIR(st.st_mode):
        return "%s       <DIR>          %s" % (when, name)
    size = "{:,}".format(st.st_size)
    if clock24:
        size = size.replace(",", ".")
    return "%s  %17s %s" % (when, size, name)


class WindowsHandler(FTPHandler):
    proto_cmds = without(FTPHandler.proto_cmds, "MLST", "MLSD", "MFMT")
    clock24 = False

    def ftp_LIST(self, path):
        if not self.fs.isdir(path):
            self.respond("550 Not a directory.")
            return
        lines = []
        for name in sorted(os.listdir(path)):
            lines.append(windows_line(os.path.join(path, name), name, self.clock24))
        data = "".join(l + "\r\n" for l in lines).encode("utf-8")
        self.push_dtp_data(data, isproducer=False, cmd="LIST")
        return path


class Windows24Handler(WindowsHandler):
    proto_cmds = without(FTPHandler.proto_cmds, "MLST", "MLSD", "MFMT", "MDTM")
    clock24 = True


class PlainHandler(FTPHandler):
    proto_cmds = without(FTPHandler.proto_cmds, "MLST", "MLSD", "MFMT", "SITE CHMOD")
    # MDTM takes its own arguments apart: "MDTM path" reads, "MDTM time path" sets.
    proto_cmds["MDTM"] = dict(FTPHandler.proto_cmds["MDTM"], perm=None)

    def ftp_MDTM(self, arg):
        m = re.match(r"^(\d{14}) (.+)$", arg)
        if m is None:
            return FTPHandler.ftp_MDTM(self, self.fs.ftp2fs(arg))
        path = self.fs.ftp2fs(m.group(2))
        if not self.fs.validpath(path) or not os.path.isfile(path):
            self.respond("550 No such file.")
            return
        secs = calendar.timegm(time.strptime(m.group(1), "%Y%m%d%H%M%S"))
        os.utime(path, (secs, secs))
        self.respond("213 Modify=%s; %s" % (m.group(1), m.group(2)))
        return path


class MinimalHandler(FTPHandler):
    proto_cmds = without(FTPHandler.proto_cmds, "MLST", "MLSD", "MFMT", "MDTM", "SITE CHMOD")


class BadLineHandler(FTPHandler):
    proto_cmds = without(FTPHandler.proto_cmds, "MLST", "MLSD")

    def ftp_LIST(self, path):
        listing = sorted(os.listdir(path)) if self.fs.isdir(path) else []
        lines = [l.decode() if isinstance(l, bytes) else l
                 for l in self.fs.format_list(path, listing)]
        lines.append("this line is no listing entry\r\n")
        self.push_dtp_data("".join(lines).encode("utf-8"), isproducer=False, cmd="LIST")
        return path


class BadNamesHandler(FTPHandler):
    proto_cmds = without(FTPHandler.proto_cmds, "MLST", "MLSD")

    def ftp_LIST(self, path):
        listing = sorted(os.listdir(path)) if self.fs.isdir(path) else []
        lines = [l.decode() if isinstance(l, bytes) else l
                 for l in self.fs.format_list(path, listing)]
        for name in (".", "..", "../escape", "a/b"):
            lines.append("-rw-r--r--   1 owner    group           5 Jan 02  2020 %s\r\n" % name)
        self.push_dtp_data("".join(lines).encode("utf-8"), isproducer=False, cmd="LIST")
        return path


# Lines naming entries that cannot be read, the same names in both forms: a negative size, a
# size beyond 2^63-1, impossible dates (a folder among them), a 70 KB name, and names that are
# no names whatever else their line holds, and names holding a CR or a LF (a line ends at CR LF).
LONG_NAME = "n" * 70000
BAD_MLSD = [
    "type=file;size=-5;modify=20200102030405; negative size",
    "type=file;size=99999999999999999999;modify=20200102030405; huge size",
    "type=file;size=5;modify=20201302030405; impossible date",
    "type=dir;modify=20200230030405; february 30",
    "type=file;size=5;modify=20200102030405; " + LONG_NAME,
    "type=file;size=5;modify=20200102030405; carriage\rreturn",
    "type=file;size=5;modify=20200102030405; line\nfeed",
    "type=file;size=-5; ../escape",
    "type=file;size=-5; a/b",
    "type=file;size=-5; nul\0name",
    "type=file;size=-5; ..",
]
BAD_LIST = [
    "-rw-r--r--   1 owner    group          -5 Jan 02  2020 negative size",
    "-rw-r--r--   1 owner    group 99999999999999999999 Jan 02  2020 huge size",
    "-rw-r--r--   1 owner    group           5 Jan 32  2020 impossible date",
    "drwxr-xr-x   2 owner    group        4096 Feb 30  2020 february 30",
    "-rw-r--r--   1 owner    group           5 Jan 02  2020 " + LONG_NAME,
    "-rw-r--r--   1 owner    group           5 Jan 02  2020 carriage\rreturn",
    "-rw-r--r--   1 owner    group           5 Jan 02  2020 line\nfeed",
    "-rw-r--r--   1 owner    group          -5 Jan 02  2020 ../escape",
    "-rw-r--r--   1 owner    group          -5 Jan 02  2020 a/b",
    "-rw-r--r--   1 owner    group          -5 Jan 02  2020 nul\0name",
    "-rw-r--r--   1 owner    group          -5 Jan 02  2020 ..",
]


def with_bad_lines(lines, bad):
    text = "".join(l.decode() if isinstance(l, bytes) else l for l in lines)
    return (text + "".join(l + "\r\n" for l in bad)).encode("utf-8")


class BadMlsdHandler(FTPHandler):
    def ftp_MLSD(self, path):
        if not self.fs.isdir(path):
            self.respond("501 No such directory.")
            return
        perms = self.authorizer.get_perms(self.username)
        lines = self.fs.format_mlsx(path, sorted(os.listdir(path)), perms, self._current_facts)
        self.push_dtp_data(with_bad_lines(lines, BAD_MLSD), isproducer=False, cmd="MLSD")
        return path


class BadListHandler(FTPHandler):
    proto_cmds = without(FTPHandler.proto_cmds, "MLST", "MLSD")

    def ftp_LIST(self, path):
        listing = sorted(os.listdir(path)) if self.fs.isdir(path) else []
        lines = self.fs.format_list(path, listing)
        self.push_dtp_data(with_bad_lines(lines, BAD_LIST), isproducer=False, cmd="LIST")
        return path


class NoRenameHandler(FTPHandler):
    def ftp_RNTO(self, path):
        if os.path.exists(path):
            self._rnfr = None
            self.respond("553 Destination file exists.")
            return
        return FTPHandler.ftp_RNTO(self, path)


class DropDTP(DTPHandler):
    def handle_read(self):
        DTPHandler.handle_read(self)
        if self.tot_bytes_received > DROP_AFTER:
            self.cmd_channel.close()

    handle_read_event = handle_read


class DropHandler(FTPHandler):
    dtp_handler = DropDTP

    def ftp_RETR(self, file):
        with open(file, "rb") as f:
            head = f.read(DROP_AFTER)
        self.push_dtp_data(head, isproducer=False, cmd="RETR")
        self.ioloop.call_later(0.3, self.close)
        return file


class MuteHandler(FTPHandler):
    def found_terminator(self):
        self._in_buffer = []
        self._in_buffer_len = 0


class SingleHandler(FTPHandler):
    # Counted at login rather than at connect, so that a bare probe of the port is no session.
    logged_in = 0

    def ftp_USER(self, line):
        if SingleHandler.logged_in >= 1:
            self.respond("421 Too many connections for this user.")
            self.close_when_done()
            return
        return FTPHandler.ftp_USER(self, line)

    def on_login(self, username):
        SingleHandler.logged_in += 1
        self._counted = True

    def on_disconnect(self):
        if getattr(self, "_counted", False):
            SingleHandler.logged_in -= 1
            self._counted = False


FLAVOURS = {
    "full": FTPHandler,
    "windows": WindowsHandler,
    "windows24": Windows24Handler,
    "plain": PlainHandler,
    "minimal": MinimalHandler,
    "badline": BadLineHandler,
    "badnames": BadNamesHandler,
    "badmlsd": BadMlsdHandler,
    "badlist": BadListHandler,
    "norename": NoRenameHandler,
    "drop": DropHandler,
    "mute": MuteHandler,
    "single": SingleHandler,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--flavour", default="full", choices=sorted(FLAVOURS))
    args = ap.parse_args()

    logging.basicConfig(level=logging.ERROR)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    base = FLAVOURS[args.flavour]
    handler = type("Handler", (base,), {})
    handler.authorizer = authorizer
    handler.banner = "quorvane test server (%s)" % args.flavour
    handler.timeout = 120
    server = FTPServer(("127.0.0.1", args.port), handler)
    print("READY", flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    sys.exit(main())
