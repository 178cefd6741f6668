# The shell's pure parts: page table, content policy, context, permissions, bridge wire format,
# and the table generator run on a small page of its own.
target_link_libraries(test_shell PRIVATE quorvanta_shell quorvanta_page_table)
add_dependencies(test_shell qv_asset_table)
qv_path_definitions(test_shell PRIVATE QV_SHELL_PAGE_DIR "${QV_SHELL_PAGE_DIR}"
                                       QV_ASSET_TABLE_TOOL "$<TARGET_FILE:qv_asset_table>")
