kelvo_fuzz(net_autonat_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_autonat_fuzz.cpp DEPS kelvo_net)
