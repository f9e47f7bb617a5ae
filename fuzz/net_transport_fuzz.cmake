# Parsers of bytes that peers send: multiaddrs, multistream messages, Noise frames and
# handshake payloads, yamux frame headers; and two yamux sessions driven by a script.
foreach(target net_multiaddr net_multistream net_noise_payload net_noise_frame net_yamux_frame net_yamux_session)
  kelvo_fuzz(${target}_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cpp DEPS kelvo_net)
endforeach()
