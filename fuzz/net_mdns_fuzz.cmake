kelvo_fuzz(net_mdns_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_mdns_fuzz.cpp DEPS kelvo_net)
