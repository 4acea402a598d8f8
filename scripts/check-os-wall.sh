#!/usr/bin/env bash
# The operating system stays behind src/platform: no code elsewhere in src/
# includes a system header, names a socket or terminal type, an error number
# or a system constant. Comments are not code: they are left out of the search.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='#include *<(sys/|netinet/|arpa/|net/|linux/|unistd\.h|termios\.h|poll\.h|fcntl\.h|netdb\.h|ifaddrs\.h|pty\.h|cerrno|errno\.h)'
pattern+='|\b(sockaddr[a-z_0-9]*|addrinfo|in_addr|pollfd|termios|ssize_t|errno)\b'
pattern+='|\b(htonl|htons|ntohl|ntohs|getaddrinfo|recv|send|sendto|ioctl|poll|select|close|open|read|write)\('
pattern+='|\b(E[A-Z]{2,}[A-Z0-9_]*|EAI_[A-Z]+|AF_[A-Z0-9]+|SOCK_[A-Z]+|MSG_[A-Z]+|POLL[A-Z]+|INADDR_[A-Z]+|O_[A-Z]+|TIOC[A-Z]+|SOL_[A-Z]+|SO_[A-Z]+|IPPROTO_[A-Z]+)\b'
found=0
while IFS= read -r file; do
  # Strip // comments, then report what is left that names the system.
  if hits=$(sed -e 's://.*$::' "$file" | grep -nE "$pattern"); then
    while IFS= read -r hit; do echo "$file:$hit"; done <<<"$hits"
    found=1
  fi
done < <(find src -path src/platform -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
if [ "$found" -ne 0 ]; then
  echo "check-os-wall: system names outside src/platform (above); move them behind src/platform" >&2
  exit 1
fi
echo "check-os-wall: src/ outside src/platform names no operating-system header, type, call or constant"
