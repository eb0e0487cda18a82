# fish completion for Ladewart: the options (fish offers them with one dash
# as Ladewart prints them; two dashes work as well) and the seven commands
# after -wallbox.
complete -c Ladewart -f
complete -c Ladewart -o host -l host -x -a '(__fish_print_hostnames)' -d 'Address of the Enpal Box'
complete -c Ladewart -o wallbox -l wallbox -x -d 'The command' -a '
start\t"Press Start Charging"
stop\t"Press Stop Charging"
eco\t"Press Set Eco"
full\t"Press Set Full"
solar\t"Press Set Solar"
status\t"Print the charging status"
modus\t"Print the charging mode"'
complete -c Ladewart -s h -o help -l help -d 'Print the option summary'
