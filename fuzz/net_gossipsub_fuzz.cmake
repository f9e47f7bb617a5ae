kelvo_fuzz(net_gossipsub_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_gossipsub_fuzz.cpp DEPS kelvo_net)
