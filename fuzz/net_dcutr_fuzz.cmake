kelvo_fuzz(net_dcutr_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_dcutr_fuzz.cpp DEPS kelvo_net)
