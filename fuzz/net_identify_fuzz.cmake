kelvo_fuzz(net_identify_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_identify_fuzz.cpp DEPS kelvo_net)
