"""Puts messages into a test mailbox and reads its flags back, independently of the gateway's client.

  imap_tool.py append HOST PORT USER PASSWORD FLAGS FILE [FLAGS FILE ...]   (FLAGS: "-" for none, or "\\Seen")
  imap_tool.py flags HOST PORT USER PASSWORD      prints "SEQ FLAGS..." per message (read-only, sets nothing)
"""
import imaplib
import sys


def main():
    command, host, port, user, password = sys.argv[1:6]
    imap = imaplib.IMAP4(host, int(port), timeout=10)
    imap.login(user, password)
    try:
        if command == "append":
            args = sys.argv[6:]
            for flags, path in zip(args[0::2], args[1::2]):
                with open(path, "rb") as f:
                    data = f.read()
                typ, _ = imap.append("INBOX", None if flags == "-" else "(" + flags + ")", None, data)
                if typ != "OK":
                    sys.exit("append failed")
        elif command == "flags":
            imap.select("INBOX", readonly=True)
            typ, data = imap.fetch("1:*", "(FLAGS)")
            for item in data:
                if not item:
                    continue
                # b'1 (FLAGS (\\Seen))'
                text = item.decode()
                seq = text.split(" ", 1)[0]
                flags = text[text.find("FLAGS (") + 7:text.rfind("))")]
                print(seq, flags)
        else:
            sys.exit("unknown command " + command)
    finally:
        imap.logout()


if __name__ == "__main__":
    main()
