# cmake -DPOT=<file> -P pot_date.cmake: when SOURCE_DATE_EPOCH is set, the
# creation date in the header of the message template is that time (in UTC)
# instead of the moment xgettext ran, so that the same sources always give the
# same template.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP date "%Y-%m-%d %H:%M+0000" UTC) # SOURCE_DATE_EPOCH's time
    file(READ "${POT}" text)
    string(REGEX REPLACE "POT-Creation-Date: [-0-9 :+]+" "POT-Creation-Date: ${date}" text "${text}")
    file(WRITE "${POT}" "${text}")
endif()
