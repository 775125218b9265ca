package box

var hooks = []func() int{onDone}
