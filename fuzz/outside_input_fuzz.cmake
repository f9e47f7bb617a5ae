# Readers of what users, local clients and swarm peers hand us: the swarm records'
# JSON, the daemon socket lines, the env file, the JSON reader under them all, and
# peer ids and keys.
kelvo_fuzz(p2p_records_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_records_fuzz.cpp DEPS kelvo_p2p)
kelvo_fuzz(cli_ipc_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_ipc_fuzz.cpp DEPS kelvo_cli)
# An MCP client's lines and peers' answers as the MCP server frames them.
kelvo_fuzz(cli_mcp_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_mcp_fuzz.cpp DEPS kelvo_cli)
kelvo_fuzz(util_json_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_json_fuzz.cpp DEPS kelvo_util)
kelvo_fuzz(store_env_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_env_file_fuzz.cpp DEPS kelvo_store)
kelvo_fuzz(net_peer_id_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_peer_id_fuzz.cpp DEPS kelvo_net)
# The bootstrap list (server reply or cache file), peers' proof-of-work nonces, a
# provider's model list reply and its streamed answer.
kelvo_fuzz(p2p_bootstrap_list_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_bootstrap_list_fuzz.cpp DEPS kelvo_p2p)
kelvo_fuzz(p2p_pow_nonce_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_pow_nonce_fuzz.cpp DEPS kelvo_p2p)
kelvo_fuzz(pipeline_model_list_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_model_list_fuzz.cpp DEPS kelvo_pipeline)
kelvo_fuzz(pipeline_sse_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_sse_fuzz.cpp DEPS kelvo_pipeline)
