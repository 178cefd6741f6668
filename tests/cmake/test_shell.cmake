# The shell's pure parts: page table, content policy, context, permissions, bridge wire format.
target_link_libraries(test_shell PRIVATE quorvanta_shell quorvanta_page_table)
target_compile_definitions(test_shell PRIVATE QV_SHELL_PAGE_DIR="${QV_SHELL_PAGE_DIR}")
