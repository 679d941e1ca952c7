# Sourced by the scripts that start test servers on a port of their own.
#
# random_server_port: a random port below the kernel's ephemeral range. The
# tests take their own ports from that range (binding port 0, and keeping the
# port bound until they listen on it); a server started on a random port
# inside it could take one that a test holds but does not listen on yet.
random_server_port() {
  local low=32768 _high
  read -r low _high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if ((low > 11024)); then
    echo $((10000 + RANDOM % (low - 10000)))
  else
    echo $((20000 + RANDOM % 40000))
  fi
}
