# Compile definitions that name a file or folder: each value becomes a raw string literal, so that
# no character a folder's name may hold (a double quote, a backslash, a letter outside ASCII) is read
# as an escape or ends the literal; only a name holding `)qvpath"` could. The value may be a
# generator expression such as $<TARGET_FILE:tool>, which is expanded inside the literal.
#   qv_path_definitions(TARGET PUBLIC|PRIVATE|INTERFACE NAME VALUE [NAME VALUE ...])
function(qv_path_definitions target scope)
  set(definitions "")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name value)
    list(APPEND definitions "${name}=R\"qvpath(${value})qvpath\"")
  endwhile()
  target_compile_definitions(${target} ${scope} ${definitions})
endfunction()
