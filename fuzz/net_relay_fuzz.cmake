kelvo_fuzz(net_relay_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_relay_fuzz.cpp DEPS kelvo_net)
