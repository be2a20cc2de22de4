# Run by cpack before it makes a package of a build configured with KESTROVA_SELF_UPDATE=ON.
message(FATAL_ERROR "The Debian package is made from a build configured with -DKESTROVA_SELF_UPDATE=OFF: "
                    "package installs are updated by the package manager, not by the program itself")
