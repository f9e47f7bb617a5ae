kelvo_fuzz(net_kad_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_kad_fuzz.cpp DEPS kelvo_net)
