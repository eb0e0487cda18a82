# fish completion for ladewartd, the wallbox service: its options (one or
# two dashes).
complete -c ladewartd -f
complete -c ladewartd -o allow-host -l allow-host -x -a '(__fish_print_hostnames)' -d 'Also accept requests whose Host is this name'
complete -c ladewartd -o host -l host -x -a '(__fish_print_hostnames)' -d 'Address of the Enpal Box (required)'
complete -c ladewartd -o listen -l listen -x -a '127.0.0.1:8468 [::1]:8468 0.0.0.0:8468' -d 'Address and port of the HTTP API'
complete -c ladewartd -o token-file -l token-file -r -F -d 'File holding the bearer token'
complete -c ladewartd -o idle-close -l idle-close -x -a '30s 5m 10m 1h' -d 'Close the browser after this long unused'
complete -c ladewartd -s h -o help -l help -d 'Print the option summary'
