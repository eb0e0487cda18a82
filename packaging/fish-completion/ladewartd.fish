# fish completion for ladewartd, the wallbox service: its options (one or
# two dashes).
complete -c ladewartd -f
complete -c ladewartd -o allow-host -l allow-host -x -a '(__fish_print_hostnames)' -d 'Also accept requests whose Host is this name'
complete -c ladewartd -o host -l host -x -a '(__fish_print_hostnames)' -d 'Address of the Enpal Box (required)'
complete -c ladewartd -o ingress-listen -l ingress-listen -x -a '0.0.0.0:8099 [::]:8099' -d "Listener for Home Assistant's ingress proxy"
complete -c ladewartd -o ingress-peer -l ingress-peer -x -a '172.30.32.2' -d 'The one address the ingress listener takes'
complete -c ladewartd -o listen -l listen -x -a '127.0.0.1:8468 [::1]:8468 0.0.0.0:8468' -d 'Address and port of the HTTP API'
complete -c ladewartd -o probe -l probe -x -a '127.0.0.1:8468 [::1]:8468 0.0.0.0:8468' -d 'Only ask the service there whether it is healthy'
complete -c ladewartd -o token-file -l token-file -r -F -d 'File holding the bearer token'
complete -c ladewartd -o idle-close -l idle-close -x -a '30s 5m 10m 1h' -d 'Close the browser after this long unused'
complete -c ladewartd -o refresh -l refresh -x -a '0 30s 60s 5m' -d 'Read the wallbox this often to keep its state'
complete -c ladewartd -o mqtt -l mqtt -x -a 'mqtt://localhost mqtts://localhost' -d 'MQTT broker for the state and commands'
complete -c ladewartd -o mqtt-ca-file -l mqtt-ca-file -r -F -d 'Certificate authority of an mqtts broker'
complete -c ladewartd -o mqtt-user -l mqtt-user -x -d 'MQTT user name'
complete -c ladewartd -o mqtt-password-file -l mqtt-password-file -r -F -d 'File holding the MQTT password'
complete -c ladewartd -o mqtt-prefix -l mqtt-prefix -x -d "Prefix of the service's MQTT topics"
complete -c ladewartd -o mqtt-discovery-prefix -l mqtt-discovery-prefix -x -d "Home Assistant's MQTT discovery prefix"
complete -c ladewartd -o state-dir -l state-dir -x -a '(__fish_complete_directories)' -d 'Directory of the charging log'
complete -c ladewartd -o history-days -l history-days -x -a '30 90 400' -d "Keep the charging log's entries this many days"
complete -c ladewartd -s h -o help -l help -d 'Print the option summary'
