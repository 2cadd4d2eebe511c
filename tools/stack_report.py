import sys
print("stack report: todo")
