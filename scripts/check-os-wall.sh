#!/usr/bin/env bash
# The operating system stays behind src/platform: no code elsewhere in src/
# includes a system header, names a socket or terminal type, an error number
# or a system constant; in tools/ and tests/ it stays in the files named below.
# Comments are not code: they are left out of the search.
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

# Outside src/ the tools and the tests keep their system calls in the files
# docs/ARCHITECTURE.md names for them: no other file there includes a system
# header. (The names of src/'s check would also match the tests' own, such as
# EXPECT_EQ, so here the headers are what is checked.) Patterns: the bridge's
# files may live in tools/ulmara or a folder of their own.
headers='#include *<(sys/|netinet/|arpa/|net/|linux/|unistd\.h|termios\.h|poll\.h|fcntl\.h|netdb\.h|ifaddrs\.h|pty\.h'
headers+='|spawn\.h|signal\.h|process\.h|io\.h|windows\.h|winsock2?\.h|ws2tcpip\.h|mswsock\.h|iphlpapi\.h|shellapi\.h|tlhelp32\.h|winternl\.h)'
walls=(
  tools/ulmara/host_text.cpp tools/ulmara/input_file.cpp tools/ulmara/output.cpp tools/ulmara/session.cpp
  'tools/*/mqtt_client.cpp' 'tools/*/live_view.cpp'
  tools/ulmara-sim/net.hpp tools/ulmara-sim/net.cpp tools/ulmara-sim/process.cpp
  tests/support/test_socket.hpp tests/support/test_host.hpp
  tests/support/tool_runner_posix.cpp tests/support/tool_runner_win.cpp
  tests/discovery/netns_lab.hpp tests/discovery/netns_lab.cpp
  tests/bridge/broker.hpp tests/bridge/broker.cpp tests/bridge/browser.hpp tests/bridge/browser.cpp tests/bridge/http.cpp
  # Their peers are pseudo-terminals and the system's own serial settings.
  tests/transport/serial_port_test.cpp
  # Not yet behind a wall: test bodies that make socket calls of their own
  # (the live view's slow clients, a port held in a namespace) or count the
  # process's threads and handles.
  tests/bridge/live_view_test.cpp tests/discovery/discovery_netns_test.cpp tests/system/fault_survival_test.cpp
)
found=0
while IFS= read -r file; do
  walled=0
  for wall in "${walls[@]}"; do
    # shellcheck disable=SC2053  # a pattern on purpose
    [[ $file == $wall ]] && walled=1
  done
  [ "$walled" -eq 1 ] && continue
  if hits=$(sed -e 's://.*$::' "$file" | grep -nE "$headers"); then
    while IFS= read -r hit; do echo "$file:$hit"; done <<<"$hits"
    found=1
  fi
done < <(find tools tests -type f \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
if [ "$found" -ne 0 ]; then
  echo "check-os-wall: system headers in tools/ or tests/ outside their wall files (above); move the calls there" >&2
  exit 1
fi
echo "check-os-wall: tools/ and tests/ include system headers only in their wall files"
